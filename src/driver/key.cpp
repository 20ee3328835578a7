/*
 * Turns the secret text in the run options into a Blowfish schedule. Text already taken from the
 * command line is only checked for length, while an empty text field starts a dialogue that
 * repeats until two entries match. Both routes leave the text in the options and its length in
 * hand for one shared derivation step, which picks raw bytes or an MD5 digest by the pass-phrase
 * flag. Each failure wipes the buffers holding the secret before it ends the run.
 */
#include "driver/key.h"

#include <cstdint>
#include <cstring>

#include "crypto/md5.h"
#include "driver/run.h"
#include "io/console_input.h"
#include "platform/platform.h"
#include "safety/fatal.h"
#include "safety/wipe.h"

namespace {

// Both readers are given the 256-character limit, not the buffer size, so the buffer must be
// key_buffer_bytes long to leave room for a line end and the terminator.
int read_entry(char* buffer, int echo_char) {
  if (echo_char == echo_clear) return read_console_line(buffer, key_text_limit);
  return read_masked_line(buffer, key_text_limit, echo_char);
}

void prompt(const char* text) {
  platform::msg_write(text, std::strlen(text));
  // The prompts end without a newline, so they are flushed to be visible before the read starts
  // waiting.
  platform::msg_flush();
}

// The pass-phrase flag comes from the option here, not from the length. A key that is too long
// passes this check and is refused in derive_and_set_up.
void check_command_line_text(RunOptions& options) {
  int length = static_cast<int>(std::strlen(options.key_text));
  if (options.is_pass_phrase && length < min_pass_phrase_length) {
    secure_wipe(options.key_text, sizeof options.key_text);
    fatal(error_given_pass_phrase_too_short, min_pass_phrase_length);
  }
  if (length < min_key_length) {
    secure_wipe(options.key_text, sizeof options.key_text);
    fatal(error_given_key_too_short, min_key_length);
  }
  sample_while_encrypting(options.mode);
  check_interrupt();
}

// Returns the agreed length; confirm_text is wiped before every exit from here.
int run_dialogue(RunOptions& options, char (&confirm_text)[key_buffer_bytes]) {
  auto wipe_both = [&] {
    secure_wipe(options.key_text, sizeof options.key_text);
    secure_wipe(confirm_text, sizeof confirm_text);
  };
  int length = 0;
  for (;;) {
    prompt("\renter key or pass-phrase=>");
    if (read_entry(options.key_text, options.echo_char) == -1) {
      wipe_both();
      fatal(error_first_entry_unreadable);
    }
    int first = strip_quotes(options.key_text);
    // Sampled straight after an entry that waited for a person, so the moment differs from run to
    // run.
    sample_while_encrypting(options.mode);
    check_interrupt();
    if (first == 0) {
      wipe_both();
      fatal(error_first_entry_empty);
    }

    prompt("\r   re-enter (to confirm)=>");
    if (read_entry(confirm_text, options.echo_char) == -1) {
      wipe_both();
      fatal(error_confirmation_unreadable);
    }
    int second = strip_quotes(confirm_text);
    sample_while_encrypting(options.mode);
    check_interrupt();
    if (second == 0) {
      wipe_both();
      fatal(error_confirmation_empty);
    }

    // Comparing lengths first keeps memcmp within both entries and tells "abcdefgh" from
    // "abcdefghi", which share their first 8 bytes.
    if (first == second &&
        std::memcmp(options.key_text, confirm_text, static_cast<std::size_t>(first)) == 0) {
      length = first;
      break;
    }
    prompt("\rTwo strings differ, try again...\n");
  }

  // The length rules apply only once both entries agree, so a short entry is typed
  // twice before it is refused.
  if (length < min_key_length) {
    wipe_both();
    fatal(error_typed_key_too_short, min_key_length);
  }
  // The agreed length alone decides the kind: 12 characters are a key, 20 are refused, 40 are a
  // pass-phrase.
  if (length <= max_key_length) {
    options.is_pass_phrase = false;
  } else if (length < min_pass_phrase_length) {
    wipe_both();
    fatal(error_typed_pass_phrase_too_short, min_pass_phrase_length);
  } else {
    options.is_pass_phrase = true;
  }
  secure_wipe(confirm_text, sizeof confirm_text);
  return length;
}

void derive_and_set_up(RunOptions& options, int length, KeySchedule& schedule) {
  std::uint8_t key_bytes[md5_digest_bytes];
  secure_wipe(key_bytes, sizeof key_bytes);
  int key_length = 0;
  if (options.is_pass_phrase) {
    std::int16_t result = md5_digest(reinterpret_cast<const std::uint8_t*>(options.key_text),
                                     static_cast<std::int16_t>(length), key_bytes);
    secure_wipe(options.key_text, sizeof options.key_text);
    if (result != 0) {
      secure_wipe(key_bytes, sizeof key_bytes);
      fatal(error_pass_phrase_hash);
    }
    key_length = static_cast<int>(md5_digest_bytes);
  } else {
    // A 20-character key from the command line is not copied, as it would overrun the 16-byte
    // array; its length still goes on to the range check below, which ends the run.
    if (length <= max_key_length) {
      std::memcpy(key_bytes, options.key_text, static_cast<std::size_t>(length));
    }
    secure_wipe(options.key_text, sizeof options.key_text);
    key_length = length;
  }
  if (key_length < min_key_length || key_length > max_key_length) {
    secure_wipe(key_bytes, sizeof key_bytes);
    fatal(error_key_length, key_length);
  }
  sample_while_encrypting(options.mode);
  check_interrupt();

  std::int16_t result = blowfish_init(schedule, key_bytes, static_cast<std::int16_t>(key_length));
  // Wiped before the result is looked at, so success and failure both leave no key bytes in this
  // frame.
  secure_wipe(key_bytes, sizeof key_bytes);
  // From here every fatal exit wipes the schedule whole.
  wipe_on_fatal(&schedule, sizeof schedule);
  if (result != 0) fatal(error_key_set_up);
}

}  // namespace

int strip_quotes(char* text) {
  std::size_t length = std::strlen(text);
  // The length test keeps a lone quote from counting as its own pair. With "ab" in quotes, length
  // 4, two characters move down and 2 is returned; an empty quoted pair gives 0, which the
  // dialogue refuses as empty.
  if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
    std::memmove(text, text + 1, length - 2);
    // Both the closing quote and the character it moved over are cleared.
    text[length - 2] = '\0';
    text[length - 1] = '\0';
    return static_cast<int>(length - 2);
  }
  return static_cast<int>(length);
}

void set_up_key(RunOptions& options, KeySchedule& schedule) {
  int length = 0;
  // An option given without text leaves this field empty too, and so leads to the dialogue.
  if (options.key_text[0] != '\0') {
    check_command_line_text(options);
    length = static_cast<int>(std::strlen(options.key_text));
    derive_and_set_up(options, length, schedule);
  } else {
    // Static, so that an interrupt during the confirming entry, which ends the run
    // from inside the read, still finds it to wipe.
    static char confirm_text[key_buffer_bytes];
    secure_wipe(confirm_text, sizeof confirm_text);
    wipe_on_fatal(confirm_text, sizeof confirm_text);
    length = run_dialogue(options, confirm_text);
    derive_and_set_up(options, length, schedule);
    secure_wipe(confirm_text, sizeof confirm_text);
  }
  // The reads, the digest and the key set-up left their locals below this frame.
  scrub_stack();
}
