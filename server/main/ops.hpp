// The operator's listener wired to the running service: figures from the registry, health from
// the store and the loop pool, backups from the store.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "main/app.hpp"
#include "metrics/listener.hpp"

namespace qs::app {

// Starts the listener on addr (METRICS_ADDR) for an app whose registry is open and whose
// threads run. The listener must be dropped before the app.
Result<std::unique_ptr<metrics::Listener>> startOpsListener(App& app, const std::string& addr);

}  // namespace qs::app
