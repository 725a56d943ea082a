#pragma once
// Reads the arguments of one command call from its JSON argument object. Every failure is the
// host's argument error: a sentence that names the argument and the command.
#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device/request_bridge.h"

namespace tarnwick::app {

class CommandArgs {
 public:
  // `args_json` is the text of the argument object; empty when the page gave none. Nothing is
  // refused here: a command that reads no argument accepts any argument object.
  CommandArgs(std::string command, std::string_view args_json);

  Result<bool> boolean(std::string_view key) const;
  // A JSON integer from 0 to 2^64 - 1: no fraction, no sign, no text.
  Result<std::uint64_t> u64(std::string_view key) const;
  // Any JSON number, integer or not.
  Result<double> number(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  // An object with the strings `url` and `method` (other keys ignored) or an array [url, method].
  Result<device::LivePremierRequest> request(std::string_view key) const;

 private:
  Result<simdjson::dom::element> find(std::string_view key, std::string_view expected) const;
  Error wrong_type(std::string_view key, std::string_view expected, simdjson::dom::element found) const;

  std::string command_;
  std::unique_ptr<simdjson::dom::parser> parser_;
  bool given_ = false;     // an argument object text was given
  bool valid_ = false;     // ... and it is JSON
  simdjson::dom::element root_;
};

}  // namespace tarnwick::app
