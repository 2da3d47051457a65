// libsecret first: its GLib headers use "signals", which Qt defines as a macro.
#include <libsecret/secret.h>

#include "platform/linux/LibsecretStore.h"

#include <future>
#include <memory>
#include <thread>

std::unique_ptr<SecretStore> SecretStore::createDefault() {
    return std::make_unique<LibsecretStore>();
}

namespace {
// The static object is built on first use and stays until the process ends, so a detached worker
// that outlives its caller can still use the pointer. The entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    // DONT_MATCH_NAME: items are matched on the two attributes only, whoever stored them.
    static const SecretSchema s = {"app.tavelko.mac",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Drops the one reference g_cancellable_new() returned, once the last shared_ptr copy goes,
// whether the caller or the worker held it.
struct CancellableDeleter {
    void operator()(GCancellable* c) const { g_object_unref(c); }
};

// Runs job(cancellable) on its own thread and waits at most timeout; on a timeout the call is
// cancelled and left to finish by itself (it owns copies of everything it touches).
template <typename T, typename Job>
std::optional<T> bounded(std::chrono::milliseconds timeout, Job job) {
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), CancellableDeleter{});
    // Shared like the cancellable: after a timeout the caller has left, yet the worker must still
    // find a live promise to put its late result in.
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    std::future<std::optional<T>> result = promise->get_future();
    // A future obtained from a promise does not wait in its destructor, unlike one from
    // std::async, so returning early with the thread detached really returns early.
    std::thread([promise, cancellable, job = std::move(job)]() mutable {
        promise->set_value(job(cancellable.get()));
    }).detach();
    // A timeout yields the same nullopt a job gives for its own failure; callers cannot tell the
    // two apart.
    if (result.wait_for(timeout) != std::future_status::ready) {
        g_cancellable_cancel(cancellable.get());
        return std::nullopt;
    }
    return result.get();
}
} // namespace

LibsecretStore::LibsecretStore(QString service, QString account, std::chrono::milliseconds timeout)
    : m_service(std::move(service)), m_account(std::move(account)), m_timeout(timeout) {}

// Looks the item up by both attributes. A missing item, a service error, a cancelled call and a
// timeout all come back as nullopt. The UTF-8 copies are made in the capture list, on the calling
// thread, so the job never touches this object.
std::optional<QByteArray> LibsecretStore::read() {
    auto found =
        bounded<QByteArray>(m_timeout,
                            [service = m_service.toUtf8(), account = m_account.toUtf8()](
                                GCancellable* cancel) -> std::optional<QByteArray> {
                                GError* error = nullptr;
                                SecretValue* value = secret_password_lookup_binary_sync(
                                    schema(), cancel, &error, "service", service.constData(),
                                    "account", account.constData(), nullptr);
                                if (error) g_error_free(error);
                                if (!value) return std::nullopt;
                                gsize length = 0;
                                const gchar* bytes = secret_value_get(value, &length);
                                // Copied by length, so zero bytes inside the secret survive, and
                                // before the unref below, because the bytes belong to value.
                                QByteArray out(bytes, qsizetype(length));
                                secret_value_unref(value);
                                return out;
                            });
    return found;
}

// Stores the secret under the two attributes read() searches by. The outcome is not handed on, so
// a failed or timed-out store returns just as a successful one does; reading the item back is how
// to find out.
void LibsecretStore::write(const QByteArray& secret) {
    bounded<bool>(
        m_timeout,
        [service = m_service.toUtf8(), account = m_account.toUtf8(),
         secret](GCancellable* cancel) -> std::optional<bool> {
            SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
            GError* error = nullptr;
            const gboolean ok = secret_password_store_binary_sync(
                schema(), SECRET_COLLECTION_DEFAULT, "Tavelko device token", value, cancel, &error,
                "service", service.constData(), "account", account.constData(), nullptr);
            // The store call does not take over this reference, so it is dropped on success and
            // failure alike.
            secret_value_unref(value);
            if (error) g_error_free(error);
            return ok != FALSE;
        });
}

void LibsecretStore::clear() {
    bounded<bool>(m_timeout,
                  [service = m_service.toUtf8(),
                   account = m_account.toUtf8()](GCancellable* cancel) -> std::optional<bool> {
                      GError* error = nullptr;
                      // Removes one matching item per call; repeat until none is left.
                      bool any = false;
                      // The bound ends the loop even if the service reports a removal every time.
                      for (int i = 0; i < 64; ++i) {
                          const gboolean removed = secret_password_clear_sync(
                              schema(), cancel, &error, "service", service.constData(), "account",
                              account.constData(), nullptr);
                          // Cancellation after a timeout also arrives here as an error and ends
                          // the loop.
                          if (error) {
                              g_error_free(error);
                              error = nullptr;
                              break;
                          }
                          // False without an error means that nothing matched any more.
                          if (!removed) break;
                          any = true;
                      }
                      return any;
                  });
}
