// The database layout: the creation statements that run first at every open, and the
// additive column migrations and data fixes that follow, whose failures are ignored. There is
// no schema version; re-running both lists on any earlier layout ends in the current one.
// Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

namespace vantorel {

// Tables and indexes, created with IF NOT EXISTS; the first failure stops the open.
std::span<const std::string_view> schema_creation_statements();

// Column additions and data fixes, in order; each statement's outcome is discarded
// (an existing column fails with "duplicate column name").
std::span<const std::string_view> schema_additive_statements();

}  // namespace vantorel
