// Opening PostgreSQL connections from keyword/value settings, once for the whole workspace:
// no setting is ever spliced into a connection string, and a failed open leaves nothing to
// undo.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <utility>
#include <vector>

namespace pg {

// libpq's connection keywords and their values ("host", "port", "dbname", "sslmode", ...).
using Params = std::vector<std::pair<std::string, std::string>>;

// The NULL-terminated keyword and value arrays libpq's *Params calls take. They point into
// `params`, which must outlive them.
struct KeywordArrays {
  explicit KeywordArrays(const Params& params);
  std::vector<const char*> keys;
  std::vector<const char*> values;
};

// Deletes a connection made by open() as what it is (libpqxx's connection_base has no virtual
// destructor, so a plain unique_ptr to the base would skip closing it).
struct ConnectionDeleter {
  void operator()(pqxx::connection_base* connection) const noexcept;
};
using ConnectionPtr = std::unique_ptr<pqxx::connection_base, ConnectionDeleter>;

// Opens a libpqxx connection, blocking until it is up. Throws pqxx::broken_connection with
// libpq's message (trailing line breaks removed) when it cannot connect, and std::bad_alloc
// when libpq cannot allocate. The connection is opened before any libpqxx object exists: a
// libpqxx connection whose constructor throws is not safely undone (its base class frees the
// handle a second time), so a failure here throws before one is made. A connection that breaks
// later is opened again by libpqxx with the same parameters.
ConnectionPtr open(const Params& params);

}  // namespace pg
