/*
 * The first caller for a provider puts an unfinished entry in the map before it asks the driver,
 * and later callers find that entry and wait on it. The result or the error is written before the
 * event fires, so a woken waiter reads a finished entry. Failure also takes the entry out of the
 * map, so the next call asks the driver again.
 */
#include "server/core/catalog.h"

#include <memory>

#include "server/core/settings.h"

namespace brevant {

Result<Value> catalog(App& app, Locked& lock, const std::string& provider) {
  auto answer = [](const App::CatalogEntry& entry) -> Result<Value> {
    if (entry.err) return std::unexpected(*entry.err);
    return entry.result;
  };
  if (auto it = app.catalogs().find(provider); it != app.catalogs().end()) {
    // The waiter keeps its own reference: a drop or replacement meanwhile does not matter.
    std::shared_ptr<App::CatalogEntry> entry = it->second;
    app.unlocked(lock, [&] { entry->done.wait(); });
    return answer(*entry);
  }
  auto entry = std::make_shared<App::CatalogEntry>();
  app.catalogs()[provider] = entry;

  Driver* driver = app.drivers().get(parseProvider(provider).value_or(Provider::Claude));
  Result<Value> fetched =
      driver ? driver->fetchCatalog(lock) : Result<Value>(std::unexpected(notAvailable()));
  if (fetched) {
    Value copy = clone(*fetched);
    if (!copy.isObject()) copy = Value::object();
    Value choices = permissions(provider);
    copy.set("permissions", choices.size() > 0 ? choices : Value());
    entry->result = copy;
  } else {
    entry->err = fetched.error();
    // A drop during the fetch may have let another caller store a newer entry under this provider;
    // comparing the pointers leaves that one in place.
    if (auto it = app.catalogs().find(provider);
        it != app.catalogs().end() && it->second == entry) {
      app.catalogs().erase(it);
    }
  }
  entry->done.fire();
  return answer(*entry);
}

void dropCatalog(App& app, Locked&, std::string_view provider) {
  if (auto it = app.catalogs().find(provider); it != app.catalogs().end()) app.catalogs().erase(it);
}

}  // namespace brevant
