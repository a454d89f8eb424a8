// The sub-commands of a Cli, in the order in which they were added.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "cli/subcommand.hpp"

namespace lumrake::cli {

class SubCommands {
 public:
  // Appends sub and returns it.
  SubCommand& Add(std::unique_ptr<SubCommand> sub);

  // The first sub-command whose Name equals name exactly (byte for byte),
  // or nullptr.
  SubCommand* Get(std::string_view name) const;

  std::size_t size() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<std::unique_ptr<SubCommand>> list_;
};

}  // namespace lumrake::cli
