// The command-line flag parser of the program and the helpers every command with flags
// uses: errorExit, and the seven path flags shared by serve, allow and self-check. A
// FlagSet belongs to one command call on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/contract/paths.h"

namespace velmora {

class FlagSet {
 public:
  FlagSet(std::string name, Writer& err) : name_(std::move(name)), err_(err) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register a flag; the returned pointer stays valid for the life of the set.
  std::string* String(const std::string& name, std::string def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses args: (exit code, end now), that is (0, false) success, (0, true) help shown,
  // (2, true) bad flags. On failure the message and then the summary go to the error
  // stream, on a help request just the summary.
  std::pair<int, bool> Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line, whatever its value.
  bool Given(const std::string& name) const;
  void PrintDefaults() const;

 private:
  enum class Kind { Text, Int, Switch };
  // A flag and its value; the map's nodes never move, so pointers to the values last.
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;  // default in its plain text form
    std::string text;
    int64_t num = 0;
    bool sw = false;
    bool given = false;
  };
  // What one argument was: a flag, the end of the flags, a help request or a failure.
  enum class Step { kFlag, kEnd, kHelp, kBad };
  Flag& add(const std::string& name, Kind kind, std::string usage, std::string def);
  Step parseOne(std::vector<std::string>& rest);
  Step fail(const std::string& msg);

  std::string name_;
  Writer& err_;
  std::map<std::string, Flag> flags_;  // in name order, for the summary
  std::vector<std::string> args_;
};

// Writes the filled format and a line feed to err; gives exit code 1.
template <typename... Args>
int errorExit(Writer& err, std::string_view format, const Args&... args) {
  err.Write(Format(format, args...) + "\n");
  return 1;
}

// The seven path flags of one command.
struct pathFlags {
  FlagSet* fs = nullptr;
  std::string* helperDir = nullptr;
  std::string* stateDir = nullptr;
  std::string* sock = nullptr;
  std::string* runDir = nullptr;
  std::string* legSock = nullptr;
  std::string* legRunDir = nullptr;
  bool* insecure = nullptr;

  // After parsing: the locations for the effective user uid, or the one refusal message.
  Result<contract::Paths> paths(uint32_t uid) const;
};

pathFlags newPathFlags(FlagSet& fs);

// The path flags registered on fs and args parsed: the locations for the effective user
// uid, or the exit code to end with (help shown, bad flags, or a refused path flag, whose
// message goes to err). fs keeps the arguments left after the flags.
std::expected<contract::Paths, int> parsePaths(FlagSet& fs, const std::vector<std::string>& args, uint32_t uid,
                                               Writer& err);

}  // namespace velmora
