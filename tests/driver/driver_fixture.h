// Shared set-up for the driver's unit tests: the state of earlier runs reset
// (run_state.h), the sampler initialised, an argument vector built from words
// that the code under test may change in place (it wipes -k/-p texts), and the
// names of a table's cases for INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run.h"
#include "platform/fake/fake_platform.h"
#include "run_state.h"
#include "safety/fatal.h"

class Args {
 public:
  Args(std::initializer_list<const char*> words) : Args(std::vector<const char*>(words)) {}
  explicit Args(const std::vector<const char*>& words) {
    for (const char* word : words) storage_.emplace_back(word, word + std::strlen(word) + 1);
    for (auto& word : storage_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }
  std::string word(std::size_t i) const { return std::string(storage_[i].data()); }
  const std::vector<char>& raw(std::size_t i) const { return storage_[i]; }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    set_defaults(options);
    sample_entropy(nullptr, nullptr);
    entropy_pool.fill = 6;
  }

  // Everything back as the set-up (the test's own, if it has one) left it, for a
  // test that compares one run with another or follows a run with a fresh one.
  void start_fresh_run() { SetUp(); }

  RunOptions options{};
};

// Names each case of a table by its `name`.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};
