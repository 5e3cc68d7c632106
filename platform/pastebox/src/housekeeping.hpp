// Background housekeeping: deleting expired pastes (and forgetting expired sessions).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>

#include "pg/pool.hpp"
#include "web/session_store.hpp"

namespace pastebox {

// One pass: deletes every paste whose expiry has passed. Logs an informational event with
// the number deleted, or an error event; true when it succeeded. Blocks.
bool run_cleanup_pass(pg::Pool& db);

// Runs a pass now and then every `interval` (the timer keeps its rhythm whatever a pass
// takes), on the worker threads; failed passes are logged and the loop goes on until the
// runtime stops. Expired sessions are dropped at each tick as well.
boost::asio::awaitable<void> cleanup_expired_pastes(std::shared_ptr<pg::Pool> db,
                                                    std::shared_ptr<web::SessionStore> sessions,
                                                    boost::asio::thread_pool::executor_type workers,
                                                    std::chrono::seconds interval);

}  // namespace pastebox
