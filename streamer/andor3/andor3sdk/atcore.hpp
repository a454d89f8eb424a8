// The loader that fills the vendor table (vendor/atcore/atcore.hpp) at run
// time.
//
// The program never links the vendor library: the table is filled once per
// process, at the first vendor call, from LUMRAKE_ATCORE:
//   unset or empty  libatcore.so.3 through the dynamic loader's usual search
//   a built-in name a table built into the program and registered under that
//                   name with RegisterBuiltIn (the program registers its
//                   simulated camera as "sim")
//   anything else   a path to a shared library exporting the AT_* functions
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "vendor/atcore/atcore.hpp"

namespace lumrake::andor3sdk {

// The vendor ABI, under the binding's names.
using atcore::AT_64;
using atcore::AT_BOOL;
using atcore::AT_FeatureCallback;
using atcore::AT_H;
using atcore::AT_HANDLE_SYSTEM;
using atcore::AT_SUCCESS;
using atcore::AT_U8;
using atcore::AT_WC;
using atcore::AtcoreTable;

// The table for this process, resolved on first use. When the library
// cannot be loaded (or lacks a required function) the error names the
// library, the loader's reason and the remedy; it is returned on every call.
// The optional functions are null when the library lacks them.
[[nodiscard]] base::Result<const AtcoreTable*> Vendor();

// Loads the table that choice (the value of LUMRAKE_ATCORE) names, as
// above. Each successful call of a library path loads afresh; the library
// stays loaded for the rest of the process. Vendor() calls this once.
[[nodiscard]] base::Result<const AtcoreTable*> LoadAtcore(std::string_view choice);

// Returns the built-in table, or an error, when called.
using BuiltInLoader = base::Result<const AtcoreTable*> (*)();

// Makes LUMRAKE_ATCORE=<name> choose loader's table; a failure of loader
// becomes "could not start <description>: <its error>". Call before the
// first vendor call (the program does in main); a later registration under
// the same name replaces the earlier one.
void RegisterBuiltIn(std::string_view name, std::string_view description, BuiltInLoader loader);

// Tests only: replaces the table used by every later vendor call
// (nullptr restores the one chosen from LUMRAKE_ATCORE).
void SetVendorForTest(const AtcoreTable* table);

}  // namespace lumrake::andor3sdk
