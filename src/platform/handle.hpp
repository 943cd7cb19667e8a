// Owning handles for the C libraries under the platform layer: one deleter template, so a
// handle is freed by the type that holds it, on every path out of a function. Platform
// .cpp files only (this header includes GLib).
//
//   Owned<CURL, curl_easy_cleanup> curl(curl_easy_init());
//   GRef<GdkPixbuf> image(gdk_pixbuf_new_from_bytes(...));
//
// Sink floating references (g_object_ref_sink) before wrapping one in a GRef.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace mirovane::platform {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

template <class T>
using GRef = std::unique_ptr<T, Releaser<g_object_unref>>;
using GChars = Owned<char, g_free>;
using GVariantRef = Owned<GVariant, g_variant_unref>;
using GBytesRef = Owned<GBytes, g_bytes_unref>;
using GErrorRef = Owned<GError, g_error_free>;

// A weak reference to `p` handed to a GLib callback as its user data: the callback locks
// it (finding nothing once the object has gone), the destroy notify frees it.
template <class T>
gpointer weak_data(const std::shared_ptr<T>& p) {
  return new std::weak_ptr<T>(p);
}
template <class T>
std::shared_ptr<T> lock_data(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}
template <class T>
void free_data(gpointer data) {
  delete static_cast<std::weak_ptr<T>*>(data);
}

// A one-shot timer on the main context: `Act(*object)` after `ms`, unless the object has
// gone by then. The caller owns the source and ends it earlier with `drop_timer`.
template <auto Act, class T>
GSource* weak_timeout(const std::shared_ptr<T>& object, guint ms) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto me = lock_data<T>(data)) std::invoke(Act, *me);
        return G_SOURCE_REMOVE;
      },
      weak_data(object), free_data<T>);
  g_source_attach(source, nullptr);
  return source;
}
inline void drop_timer(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// The message of a GLib error, or `fallback` when there is none.
inline std::string error_text(const GError* e, std::string_view fallback = "unknown error") {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

}  // namespace mirovane::platform
