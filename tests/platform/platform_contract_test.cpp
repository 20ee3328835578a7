// The promises of platform/platform.h, checked the same way over both
// implementations: this file is compiled twice, once linked with the POSIX layer
// (platform_contract_posix) and once with the fake (platform_contract_fake), each
// with its own surroundings (contract_world.h). Where the fake must differ, the
// difference is named in fake_platform.h and the check here is the common promise.
//
// To add a platform function: add its promises here, so that both
// implementations are held to them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "contract_world.h"
#include "platform/platform.h"

namespace {

using platform::Stream;
using platform::StreamMode;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

std::string read_all(Stream* s, std::size_t n) {
  std::string got(n, '\0');
  got.resize(platform::stream_read(s, got.data(), n));
  return got;
}

class Contract : public ::testing::Test {
 protected:
  void SetUp() override { world::set_up(); }
  void TearDown() override { world::tear_down(); }
  std::string path(const char* name) const { return world::path(name); }
};

// ---- streams

TEST_F(Contract, PositionsCountEveryByteWrittenOrHandedOut) {
  const std::string name = path("f");
  Stream* out = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(platform::stream_is_regular(out));
  EXPECT_EQ(platform::stream_write(out, "0123456789", 10), 10u);
  EXPECT_EQ(platform::stream_tell(out), 10);
  EXPECT_TRUE(platform::stream_flush(out));
  EXPECT_EQ(platform::stream_size(out), 10);
  EXPECT_TRUE(platform::stream_close(out));
  EXPECT_EQ(world::file_data(name), "0123456789");

  Stream* in = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(read_all(in, 3), "012");
  EXPECT_EQ(platform::stream_tell(in), 3);
  EXPECT_EQ(read_all(in, 8), "3456789");  // fewer only at the end
  EXPECT_EQ(read_all(in, 8), "");
  EXPECT_FALSE(platform::stream_read_failed(in));     // the end is not an error
  EXPECT_EQ(platform::stream_write(in, "x", 1), 0u);  // a read stream takes no writes
  EXPECT_TRUE(platform::stream_close(in));
}

TEST_F(Contract, AnUpdateStreamHasOnePositionAndTurnsWithoutASeek) {
  const std::string name = path("f");
  world::put_file(name, "0123456789");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_all(s, 2), "01");
  ASSERT_TRUE(platform::stream_seek(s, 4));
  EXPECT_EQ(platform::stream_write(s, "AB", 2), 2u);
  EXPECT_EQ(platform::stream_tell(s), 6);
  // From writing to reading without a seek: the read starts at the position.
  EXPECT_EQ(read_all(s, 2), "67");
  // From reading to writing: the write lands after the bytes handed out.
  EXPECT_EQ(platform::stream_write(s, "C", 1), 1u);
  EXPECT_EQ(platform::stream_tell(s), 9);
  ASSERT_TRUE(platform::stream_seek(s, 0));
  EXPECT_EQ(read_all(s, 16), "0123AB67C9");
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(world::file_data(name), "0123AB67C9");
}

TEST_F(Contract, LargeRequestsKeepTheOrderAndThePosition) {
  // Each request below is larger than a stream's buffer.
  static_assert(100000 > platform::stream_buffer_bytes);
  const std::string name = path("f");
  const std::string big = pattern(200000);
  Stream* out = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(platform::stream_write(out, "abc", 3), 3u);
  EXPECT_EQ(platform::stream_write(out, big.data(), big.size()), big.size());
  EXPECT_EQ(platform::stream_tell(out), 200003);
  EXPECT_EQ(platform::stream_write(out, "xyz", 3), 3u);
  EXPECT_TRUE(platform::stream_close(out));
  EXPECT_EQ(world::file_data(name), "abc" + big + "xyz");

  Stream* in = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  std::string got = read_all(in, 5);
  got += read_all(in, 150000);
  EXPECT_EQ(platform::stream_tell(in), 150005);
  got += read_all(in, 100000);
  EXPECT_EQ(got, "abc" + big + "xyz");
  EXPECT_TRUE(platform::stream_close(in));
}

TEST_F(Contract, AClosedStreamKeepsItsPositionAndRefusesWork) {
  const std::string name = path("f");
  Stream* out = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(platform::stream_write(out, "12345", 5), 5u);
  EXPECT_TRUE(platform::stream_close(out));
  EXPECT_TRUE(platform::stream_close(out));  // a second close does nothing
  EXPECT_EQ(platform::stream_tell(out), 5);
  EXPECT_TRUE(platform::stream_is_regular(out));
  EXPECT_FALSE(platform::stream_unlinked(out));
  EXPECT_EQ(platform::stream_write(out, "x", 1), 0u);
  EXPECT_FALSE(platform::stream_seek(out, 0));
  EXPECT_FALSE(platform::stream_flush(out));
  EXPECT_EQ(platform::stream_size(out), -1);
  EXPECT_EQ(platform::stream_reserve(out, 16), platform::Reserve::unsupported);
  EXPECT_EQ(world::file_data(name), "12345");
}

TEST_F(Contract, OpenModesFollowTheFile) {
  const std::string old_file = path("old"), missing = path("missing");
  using platform::stream_open;
  EXPECT_EQ(stream_open(missing.c_str(), StreamMode::read), nullptr);
  EXPECT_EQ(stream_open(missing.c_str(), StreamMode::update), nullptr);
  EXPECT_EQ(stream_open(missing.c_str(), StreamMode::overwrite), nullptr);
  EXPECT_FALSE(platform::file_access(missing.c_str(), platform::Access::exists));

  struct Case {
    StreamMode mode;
    const char* after;  // the file after "XY" was written from the start
  };
  for (const Case c : {Case{StreamMode::write, "XY"}, Case{StreamMode::update, "XYta"},
                       Case{StreamMode::overwrite, "XYta"}}) {
    world::put_file(old_file, "data");
    Stream* s = stream_open(old_file.c_str(), c.mode);
    ASSERT_NE(s, nullptr) << c.after;
    EXPECT_EQ(platform::stream_tell(s), 0);
    EXPECT_EQ(platform::stream_write(s, "XY", 2), 2u);
    EXPECT_TRUE(platform::stream_close(s));
    EXPECT_EQ(world::file_data(old_file), c.after);
  }

  Stream* fresh = stream_open(path("new").c_str(), StreamMode::write);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(platform::file_access(path("new").c_str(), platform::Access::exists));
  EXPECT_TRUE(platform::stream_close(fresh));
}

TEST_F(Contract, ANullDeviceTakesWritesReadsEmptyAndIsNoRegularFile) {
  const std::string device = world::null_device();
  if (device.empty()) GTEST_SKIP() << "no device node can be made here";
  EXPECT_FALSE(platform::file_is_regular(device.c_str()));
  EXPECT_EQ(platform::stream_open(device.c_str(), StreamMode::overwrite), nullptr);
  Stream* out = platform::stream_open(device.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(platform::stream_is_regular(out));
  EXPECT_EQ(platform::stream_write(out, "gone", 4), 4u);
  EXPECT_TRUE(platform::stream_close(out));
  EXPECT_FALSE(platform::stream_is_regular(out));  // still answered after the close
  Stream* in = platform::stream_open(device.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(read_all(in, 8), "");
  EXPECT_FALSE(platform::stream_read_failed(in));
  EXPECT_TRUE(platform::stream_close(in));
}

TEST_F(Contract, AFailedWriteFailsTheStreamForGood) {
  const std::string device = world::full_device();
  if (device.empty()) GTEST_SKIP() << "no device node can be made here";
  // Whether the first bytes are refused at once or at the flush, the stream
  // then stays failed and its close reports the loss.
  Stream* small = platform::stream_open(device.c_str(), StreamMode::write);
  ASSERT_NE(small, nullptr);
  platform::stream_write(small, "abc", 3);
  EXPECT_FALSE(platform::stream_flush(small));
  EXPECT_EQ(platform::stream_write(small, "d", 1), 0u);
  EXPECT_FALSE(platform::stream_flush(small));
  EXPECT_FALSE(platform::stream_close(small));

  Stream* large = platform::stream_open(device.c_str(), StreamMode::write);
  ASSERT_NE(large, nullptr);
  const std::string big = pattern(300000);
  EXPECT_LT(platform::stream_write(large, big.data(), big.size()), big.size());
  EXPECT_EQ(platform::stream_write(large, "e", 1), 0u);
  EXPECT_FALSE(platform::stream_close(large));
}

TEST_F(Contract, AFileWhoseNameWasRemovedIsUnlinkedAndItsCloseReportsTheLoss) {
  const std::string name = path("f");
  Stream* out = platform::stream_open(name.c_str(), StreamMode::write);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(platform::stream_write(out, "lost", 4), 4u);
  EXPECT_FALSE(platform::stream_unlinked(out));
  EXPECT_TRUE(platform::file_remove(name.c_str()));
  EXPECT_TRUE(platform::stream_unlinked(out));
  EXPECT_FALSE(platform::stream_close(out));
  EXPECT_TRUE(platform::stream_unlinked(out));  // answered as of the close

  // Read streams lose nothing: their close is fine.
  world::put_file(name, "kept");
  Stream* in = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(platform::file_remove(name.c_str()));
  EXPECT_EQ(read_all(in, 8), "kept");
  EXPECT_TRUE(platform::stream_close(in));
}

TEST_F(Contract, ReserveNeverChangesTheSize) {
  const std::string name = path("f");
  world::put_file(name, "12345678");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  const platform::Reserve r = platform::stream_reserve(s, 1 << 20);
  EXPECT_TRUE(r == platform::Reserve::done || r == platform::Reserve::unsupported);
  EXPECT_EQ(platform::stream_size(s), 8);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(world::file_data(name), "12345678");
}

// The way back of an encryption in place reads, writes and cuts the file through
// the stream, at offsets of its own: the stream's position stays where it was.
TEST_F(Contract, TheWayBackWorksAtOffsetsAndLeavesThePosition) {
  const std::string name = path("f");
  world::put_file(name, "0123456789");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform::stream_reached(s), 0);  // nothing written yet
  EXPECT_EQ(read_all(s, 4), "0123");
  EXPECT_TRUE(platform::stream_seek(s, 2));
  EXPECT_EQ(platform::stream_write(s, "ab", 2), 2u);
  EXPECT_TRUE(platform::stream_flush(s));
  EXPECT_EQ(platform::stream_reached(s), 4);
  EXPECT_EQ(platform::stream_write_at(s, "XYZ", 3, 7), 3u);
  EXPECT_EQ(platform::stream_reached(s), 10);
  char got[16] = {};
  EXPECT_EQ(platform::stream_read_at(s, got, sizeof got, 1), 9u);  // fewer at the end
  EXPECT_EQ(std::string(got, 9), "1ab456XYZ");
  EXPECT_EQ(platform::stream_tell(s), 4);
  EXPECT_TRUE(platform::stream_cut_to(s, 6));
  EXPECT_EQ(platform::stream_size(s), 6);
  EXPECT_TRUE(platform::stream_cut_to(s, 8));  // longer: zeros
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(world::file_data(name), std::string("01ab45\0\0", 8));
}

// Where a clone can be kept, putting it back gives the bytes as they were when it
// was made, whatever was written or cut meanwhile, and the size with them.
TEST_F(Contract, AClonePutBackGivesTheBytesAsTheyWere) {
  const std::string name = path("f");
  const std::string before = pattern(70000);
  world::put_file(name, before);
  Stream* s = platform::stream_open(name.c_str(), StreamMode::update);
  ASSERT_NE(s, nullptr);
  if (!platform::stream_keep_clone(s, name.c_str())) {
    EXPECT_FALSE(platform::stream_put_clone_back(s));
    EXPECT_TRUE(platform::stream_close(s));
    GTEST_SKIP() << "no clone on this file system";
  }
  const std::string other = pattern(90000).substr(7);
  EXPECT_EQ(platform::stream_write_at(s, other.data(), other.size(), 0), other.size());
  EXPECT_TRUE(platform::stream_put_clone_back(s));
  EXPECT_EQ(platform::stream_size(s), 70000);
  platform::stream_drop_clone(s);
  EXPECT_FALSE(platform::stream_put_clone_back(s));  // gone
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_TRUE(world::file_data(name) == before);
}

// What the file was when opened, to tell whether another program changed it.
TEST_F(Contract, AStreamKnowsTheSizeItsFileHadWhenOpened) {
  const std::string name = path("f");
  world::put_file(name, "0123456789");
  Stream* in = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(platform::stream_sized(in));
  EXPECT_EQ(platform::stream_size_at_open(in), 10);
  EXPECT_EQ(read_all(in, 64), "0123456789");
  EXPECT_EQ(platform::stream_read_end(in), 10);
  Stream* other = platform::stream_open(name.c_str(), StreamMode::update);  // another program
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(platform::stream_cut_to(other, 5));
  EXPECT_TRUE(platform::stream_close(other));
  EXPECT_EQ(platform::stream_size(in), 5);
  EXPECT_EQ(platform::stream_size_at_open(in), 10);
  EXPECT_TRUE(platform::stream_close(in));

  // An empty file's size tells nothing: /proc reports 0 for files that give bytes.
  world::put_file(name, "");
  Stream* empty = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(platform::stream_sized(empty));
  EXPECT_TRUE(platform::stream_close(empty));
}

TEST_F(Contract, ADirectoryNeverOpensAsAStream) {
  const std::string dir = path("dir");
  world::make_directory(dir);
  EXPECT_TRUE(platform::file_is_directory(dir.c_str()));
  EXPECT_FALSE(platform::file_is_regular(dir.c_str()));
  for (const auto mode : {StreamMode::read, StreamMode::create, StreamMode::write,
                          StreamMode::update, StreamMode::overwrite}) {
    EXPECT_EQ(platform::stream_open(dir.c_str(), mode), nullptr);
  }
}

TEST_F(Contract, CreateNeverCutsUntilTheCallerTruncates) {
  const std::string name = path("old");
  world::put_file(name, "older content");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::create, 0600);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(world::file_data(name), "older content");
  EXPECT_TRUE(platform::stream_truncate(s));
  EXPECT_EQ(world::file_data(name), "");
  EXPECT_EQ(platform::stream_write(s, "new", 3), 3u);
  EXPECT_TRUE(platform::stream_close(s));
  EXPECT_EQ(world::file_data(name), "new");
  EXPECT_FALSE(platform::stream_truncate(s));  // closed

  const std::string device = world::null_device();
  if (device.empty()) GTEST_SKIP() << "no device node can be made here";
  Stream* d = platform::stream_open(device.c_str(), StreamMode::create);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(platform::stream_truncate(d));  // a device is left as it is
  EXPECT_FALSE(platform::file_is_regular(device.c_str()));
  EXPECT_TRUE(platform::stream_close(d));
}

TEST_F(Contract, SameFileAndLocksAreAskedOfTheOpenStreams) {
  const std::string name = path("f"), hard = path("hard"), other = path("other");
  world::put_file(name, "12345678");
  world::put_file(other, "12345678");
  world::link_file(name, hard);
  Stream* first = platform::stream_open(name.c_str(), StreamMode::read);
  Stream* second = platform::stream_open(hard.c_str(), StreamMode::read);
  Stream* writer = platform::stream_open(name.c_str(), StreamMode::update);
  Stream* elsewhere = platform::stream_open(other.c_str(), StreamMode::update);
  ASSERT_TRUE(first != nullptr && second != nullptr && writer != nullptr && elsewhere != nullptr);
  EXPECT_TRUE(platform::stream_same_file(first, second));
  EXPECT_FALSE(platform::stream_same_file(first, elsewhere));  // equal bytes, two files
  // Readers share; a writer is refused at once while any reader holds the file,
  // and a reader while the writer does. Another file is not held by them.
  EXPECT_TRUE(platform::stream_lock(first, false));
  EXPECT_TRUE(platform::stream_lock(second, false));
  EXPECT_FALSE(platform::stream_lock(writer, true));
  EXPECT_TRUE(platform::stream_lock(elsewhere, true));
  EXPECT_TRUE(platform::stream_close(first));
  EXPECT_TRUE(platform::stream_close(second));
  EXPECT_FALSE(platform::stream_same_file(first, second));  // closed
  EXPECT_TRUE(platform::stream_lock(writer, true));         // the readers let go at close
  Stream* late = platform::stream_open(name.c_str(), StreamMode::read);
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(platform::stream_lock(late, false));
  EXPECT_TRUE(platform::stream_close(late));
  EXPECT_TRUE(platform::stream_close(writer));
  EXPECT_TRUE(platform::stream_close(elsewhere));

  // Devices are never locked: two writers both go on.
  const std::string device = world::null_device();
  if (device.empty()) GTEST_SKIP() << "no device node can be made here";
  Stream* a = platform::stream_open(device.c_str(), StreamMode::create);
  Stream* b = platform::stream_open(device.c_str(), StreamMode::create);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_TRUE(platform::stream_lock(a, true));
  EXPECT_TRUE(platform::stream_lock(b, true));
  EXPECT_TRUE(platform::stream_close(a));
  EXPECT_TRUE(platform::stream_close(b));
}

TEST_F(Contract, TheRubOutGoesThroughTheStreamAndRemovesOnlyItsOwnName) {
  const std::string name = path("out"), moved = path("moved");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::create);
  ASSERT_NE(s, nullptr);
  const std::string plain = pattern(70000);
  EXPECT_EQ(platform::stream_write(s, plain.data(), plain.size()), plain.size());
  ASSERT_TRUE(platform::stream_flush(s));
  EXPECT_EQ(platform::stream_written_extent(s), static_cast<std::int64_t>(plain.size()));
  EXPECT_TRUE(platform::stream_written_traced(s));  // a file of its own: every byte found
  // The name now leads to another file; the written one lives on as "moved".
  world::rename_file(name, moved);
  world::put_file(name, "another file");
  ASSERT_TRUE(platform::stream_overwrite_begin(s));
  const std::string zeros(plain.size(), '\0');
  EXPECT_EQ(platform::stream_write(s, zeros.data(), zeros.size()), zeros.size());
  EXPECT_TRUE(platform::stream_sync(s));
  EXPECT_FALSE(platform::stream_remove(s, name.c_str()));
  EXPECT_EQ(world::file_data(name), "another file");
  EXPECT_EQ(world::file_data(moved), zeros);
  // Where the name still leads to the file, it goes.
  EXPECT_TRUE(platform::stream_remove(s, moved.c_str()));
  EXPECT_FALSE(platform::file_access(moved.c_str(), platform::Access::exists));
  EXPECT_TRUE(platform::stream_close(s));  // removed by us: no loss
  EXPECT_FALSE(platform::stream_overwrite_begin(s));
  EXPECT_FALSE(platform::stream_remove(s, name.c_str()));
  EXPECT_EQ(world::file_data(name), "another file");
}

TEST_F(Contract, AStreamWhoseCloseReportsALossStaysOpenOnceForTheRubOut) {
  const std::string name = path("out");
  Stream* s = platform::stream_open(name.c_str(), StreamMode::create);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform::stream_write(s, "data", 4), 4u);
  EXPECT_TRUE(platform::file_remove(name.c_str()));
  EXPECT_FALSE(platform::stream_close(s));
  EXPECT_TRUE(platform::stream_overwrite_begin(s));  // still open
  EXPECT_EQ(platform::stream_write(s, "\0\0\0\0", 4), 4u);
  EXPECT_TRUE(platform::stream_sync(s));
  EXPECT_FALSE(platform::stream_close(s));  // the loss stands, and now it is closed
  EXPECT_FALSE(platform::stream_overwrite_begin(s));
  EXPECT_TRUE(platform::stream_close(s));
}

// ---- file system

TEST_F(Contract, NamesLinksAndRemoval) {
  const std::string a = path("a"), b = path("b"), alias = path("alias");
  world::put_file(a, "x");
  world::put_file(b, "x");
  world::link_file(a, alias);
  EXPECT_TRUE(platform::file_same(a.c_str(), alias.c_str()));
  EXPECT_TRUE(platform::file_same(alias.c_str(), a.c_str()));
  EXPECT_FALSE(platform::file_same(a.c_str(), b.c_str()));  // equal bytes, two files
  EXPECT_FALSE(platform::file_same(a.c_str(), path("none").c_str()));
  EXPECT_TRUE(platform::file_is_regular(a.c_str()));
  EXPECT_FALSE(platform::file_is_regular(path("none").c_str()));
  for (const auto how : {platform::Access::exists, platform::Access::readable,
                         platform::Access::writable, platform::Access::read_write}) {
    EXPECT_TRUE(platform::file_access(a.c_str(), how));
    EXPECT_FALSE(platform::file_access(path("none").c_str(), how));
  }
  EXPECT_TRUE(platform::file_remove(alias.c_str()));
  EXPECT_FALSE(platform::file_remove(alias.c_str()));
  EXPECT_TRUE(platform::file_access(a.c_str(), platform::Access::exists));
  EXPECT_EQ(world::file_data(a), "x");
}

// A standard stream that was closed when the program started has no file, whatever
// keeps its number busy meanwhile: every name of it, and every link to one, leads
// nowhere, so that nothing meant for it is taken from or thrown into a stand-in.
TEST_F(Contract, NamesOfAStandardStreamClosedAtStartLeadNowhere) {
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_TRUE(world::with_closed_at_start(
        fd,
        [&](const std::vector<std::string>& names) {
          for (const std::string& name : names) {
            SCOPED_TRACE(name);
            for (const auto how : {platform::Access::exists, platform::Access::readable,
                                   platform::Access::writable, platform::Access::read_write}) {
              EXPECT_FALSE(platform::file_access(name.c_str(), how));
            }
            EXPECT_FALSE(platform::file_is_regular(name.c_str()));
            EXPECT_FALSE(platform::file_is_directory(name.c_str()));
            EXPECT_FALSE(platform::file_same(name.c_str(), name.c_str()));
            for (const auto mode : {StreamMode::read, StreamMode::write, StreamMode::update,
                                    StreamMode::overwrite, StreamMode::create}) {
              EXPECT_EQ(platform::stream_open(name.c_str(), mode), nullptr);
            }
          }
        }))
        << "descriptor " << fd;
  }
}

// ---- standard input, when it is not a terminal

TEST_F(Contract, KeystrokesAndLinesShareOneInput) {
  EXPECT_TRUE(world::with_input("ab\ncd\nef", [] {
    EXPECT_EQ(platform::console_peek_byte(10), 'a');  // a peek takes nothing
    EXPECT_EQ(platform::console_read_byte(), 'a');
    char line[8];
    EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 2);
    EXPECT_STREQ(line, "b\n");
    EXPECT_FALSE(platform::console_key_waiting());  // never typed ahead here
    EXPECT_EQ(platform::console_peek_byte(0), 'c');
    EXPECT_EQ(platform::stdin_read_line(line, 2), 1);  // capacity - 1 bytes at most
    EXPECT_STREQ(line, "c");
    EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 2);
    EXPECT_STREQ(line, "d\n");
    EXPECT_EQ(platform::console_read_byte(), 'e');
    EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 1);  // the last line, no LF
    EXPECT_STREQ(line, "f");
    for (int i = 0; i < 3; ++i) {  // the end stays the end
      EXPECT_EQ(platform::console_read_byte(), -1);
      EXPECT_EQ(platform::console_peek_byte(10), -1);
      std::strcpy(line, "junk");
      EXPECT_EQ(platform::stdin_read_line(line, sizeof line), 0);
      EXPECT_STREQ(line, "");
    }
    EXPECT_EQ(platform::interrupt_pending(), 0);
  }));
}

// ---- the message stream

TEST_F(Contract, MessagesArriveWholeAndInOrder) {
  const std::string name(20000, 'n');
  const std::string block(9000, 'b');
  const std::string got = world::messages_of([&] {
    EXPECT_TRUE(platform::msg_write("ab", 2));
    EXPECT_TRUE(platform::msg_putc('c'));
    EXPECT_TRUE(platform::msg_printf("%s(%d) ", "q", 7));
    EXPECT_TRUE(platform::msg_printf("[%s]", name.c_str()));
    EXPECT_TRUE(platform::msg_write(block.data(), block.size()));
    EXPECT_TRUE(platform::msg_flush());
  });
  EXPECT_EQ(got, "abcq(7) [" + name + "]" + block);
}

// Into a pipe or a file there is never a status line, nor anything of one.
TEST_F(Contract, AMessageStreamThatIsNoTerminalTakesNoStatusLine) {
  const std::string got = world::messages_of([&] {
    EXPECT_EQ(platform::msg_status_columns(), 0);
    platform::msg_status("50%", 3);
    EXPECT_TRUE(platform::msg_printf("m\n"));
    platform::msg_status("60%", 3);
    platform::msg_status_clear();
    EXPECT_TRUE(platform::msg_flush());
  });
  EXPECT_EQ(got, "m\n");
}

TEST_F(Contract, AFailedMessageStreamStaysFailed) {
  if (world::full_device().empty()) GTEST_SKIP() << "no device node can be made here";
  EXPECT_TRUE(world::with_failing_messages([] {
    platform::msg_write("ab", 2);  // refused now, or when the buffer is flushed
    EXPECT_FALSE(platform::msg_flush());
    EXPECT_FALSE(platform::msg_write("c", 1));
    EXPECT_FALSE(platform::msg_putc('d'));
    EXPECT_FALSE(platform::msg_printf("%d", 1));
    EXPECT_FALSE(platform::msg_flush());
  }));
}

TEST_F(Contract, TheTerminalsSizeIsAskedOfItEachTime) {
  world::messages_of([] {
    EXPECT_FALSE(platform::msg_is_terminal());
    const platform::TerminalSize none = platform::msg_terminal_size();
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.columns, 0);
  });
  EXPECT_TRUE(world::with_message_terminal(24, 80, [] {
    EXPECT_TRUE(platform::msg_is_terminal());
    platform::TerminalSize size = platform::msg_terminal_size();
    EXPECT_EQ(size.rows, 24);
    EXPECT_EQ(size.columns, 80);
    world::resize_message_terminal(10, 132);
    size = platform::msg_terminal_size();
    EXPECT_EQ(size.rows, 10);
    EXPECT_EQ(size.columns, 132);
    // A terminal that knows no size says so with zeros.
    world::resize_message_terminal(0, 0);
    size = platform::msg_terminal_size();
    EXPECT_EQ(size.rows, 0);
    EXPECT_EQ(size.columns, 0);
  }));
}

// ---- clocks, the generator, the random source, the exit

TEST_F(Contract, TheSeededGeneratorRepeatsWithinItsRange) {
  for (const std::uint16_t seed : {std::uint16_t{0}, std::uint16_t{4711}, std::uint16_t{65535}}) {
    platform::random_seed(seed);
    int first[16];
    for (int& v : first) v = platform::random_next();
    platform::random_seed(seed);
    for (const int v : first) EXPECT_EQ(platform::random_next(), v) << seed;
    for (int i = 0; i < 1000; ++i) {
      const int v = platform::random_next();
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 32767);
    }
  }
}

TEST_F(Contract, TheProcessClockNeverGoesBack) {
  std::uint32_t last = platform::clock_centis();
  for (int i = 0; i < 1000; ++i) {
    platform::clock_poll_pause();
    const std::uint32_t now = platform::clock_centis();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST_F(Contract, TheRandomSourceGivesUpTo256Bytes) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{256}}) {
    std::uint8_t bytes[256] = {};
    EXPECT_TRUE(platform::system_random(bytes, n)) << n;
  }
}

TEST_F(Contract, ProcessExitEndsWithItsStatus) {
  for (const int status : {0, 1, 3}) {
    EXPECT_EQ(world::exit_status_of([&] { platform::process_exit(status); }), status);
  }
  EXPECT_EQ(world::exit_status_of([] {}), -1);
}

}  // namespace
