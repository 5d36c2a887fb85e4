#pragma once
// App: the state every request shares, built once at start-up and kept alive by shared
// pointers until the process exits. Thread-safe: `db` is a pool of connections with worker
// threads of its own (never call db.with() from inside a db job), `last_gc` sits behind its
// own lock, `p4_logins` is atomic, `p4_attempts`, `tally`, `webhook_client` and `metrics` are
// thread-safe; everything else is read-only after construction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/attempt_limit.hpp"
#include "server/content/content_store.hpp"
#include "server/blocking_pool.hpp"
#include "server/config.hpp"
#include "server/blocking.hpp"
#include "server/db/pool.hpp"
#include "server/gc_report.hpp"
#include "server/guarded.hpp"
#include "server/store_tally.hpp"
#include "server/metrics/metrics.hpp"
#include "server/activity/webhook.hpp"

namespace server {

struct LastGc {
  std::int64_t at = 0;
  GcReport report;
  std::string instance;  // who swept, on a database servers share; empty: this server
};

struct App {
  App(std::unique_ptr<ContentStore> store, std::optional<P4> p4, std::optional<std::string> webhook, GcOptions gc,
      std::unique_ptr<db::Pool> db, bool gc_enabled, BlockingPool& pool)
      : store(std::move(store)), p4(std::move(p4)), webhook(std::move(webhook)), gc(gc),
        db_pool(std::move(db)), db(*db_pool), tally(*db_pool), last_gc(std::nullopt), gc_enabled(gc_enabled), pool(pool),
        webhook_client(this->webhook) {}

  // Appends an event to the activity log on a database worker; await it so the caller's next
  // read sees it. An error is dropped: a lost event must never fail what caused it.
  auto log(std::string_view who, std::string_view action, std::optional<std::string_view> game,
           std::string_view detail) {
    return on_db(db, event_writer(who, action, game, detail));
  }
  // The same, waiting on the calling thread: for work already off the event loops.
  void log_now(std::string_view who, std::string_view action, std::optional<std::string_view> game,
               std::string_view detail) {
    db.with(event_writer(who, action, game, detail));
  }
  // Queues text for the webhook and returns at once; no-op without a URL.
  void notify(std::string text);

  // Never null. May use the pool below (an object store's index): destroyed after it, unused by then.
  std::unique_ptr<ContentStore> store;
  std::optional<P4> p4;
  std::optional<std::string> webhook;
  GcOptions gc;
  std::unique_ptr<db::Pool> db_pool;
  db::Pool& db;
  // Declared after the pool: its last report needs the pool.
  StoreTally tally;
  Guarded<std::optional<LastGc>> last_gc;
  bool gc_enabled;
  BlockingPool& pool;
  // Ticket checks running now (api/p4_login).
  std::atomic<unsigned> p4_logins{0};
  // Perforce logins by client address (api/p4_login): 5 a minute each.
  AttemptLimit p4_attempts{5, std::chrono::minutes(1), 4096};
  // Posts notify()'s messages from its own bounded queue and threads.
  WebhookClient webhook_client;
  AdminOptions admin;  // set before serving starts
  bool durable = true;  // sync the store before a build is registered (set before serving starts)
  metrics::Metrics metrics;
  // How the sweep ledger names this server, and how often it checks whether a sweep is due
  // on a shared database (set before serving starts).
  std::string instance;
  std::chrono::seconds gc_check_interval{600};

 private:
  // A job that writes one event and reports nothing.
  static std::move_only_function<bool(db::Connection&)> event_writer(std::string_view who, std::string_view action,
                                                                     std::optional<std::string_view> game,
                                                                     std::string_view detail);
};

}  // namespace server
