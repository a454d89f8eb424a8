/*
 * Owns the sub-commands through pointers, so a reference returned by Add survives later growth of
 * the list.
 */
#include "cli/subcommands.hpp"

namespace lumrake::cli {

SubCommand& SubCommands::Add(std::unique_ptr<SubCommand> sub) {
  list_.push_back(std::move(sub));
  return *list_.back();
}

SubCommand* SubCommands::Get(std::string_view name) const {
  for (const auto& sub : list_) {
    if (sub->Name == name) return sub.get();
  }
  return nullptr;
}

}  // namespace lumrake::cli
