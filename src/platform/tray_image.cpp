/*
 * Turns encoded image bytes or raw RGBA pixels into one shared GdkPixbuf, and encodes that back to
 * PNG. Both factories answer bad input with an error before a TrayImage exists, so the accessors
 * and to_png use the pixbuf without a null check. Nothing here changes the pixels afterwards.
 */
#include "platform/tray_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/handle.hpp"

namespace mirovane::platform {

struct TrayImage::Impl {
  GRef<GdkPixbuf> pixbuf;
};

Result<TrayImage> TrayImage::from_png(std::string_view bytes) {
  if (bytes.empty()) return fail("cannot decode the image: no image data");
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw);
  GErrorRef err(raw);
  // Close even after a failed write: the loader insists on it before it is released.
  raw = nullptr;
  // Closing can still fail after a good write, as with truncated data. After a failed write its
  // error is not collected: the write's own message is returned.
  bool closed = gdk_pixbuf_loader_close(loader.get(), ok ? &raw : nullptr);
  GErrorRef close_err(raw);
  // Borrowed from the loader, so a reference or a copy with alpha is taken below.
  GdkPixbuf* decoded = ok && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!decoded) {
    std::string why = !ok ? error_text(err.get()) : !closed ? error_text(close_err.get()) : "";
    return fail("cannot decode the image: {}", why.empty() ? "no image data" : why);
  }
  // Always hold RGBA so every image reaches the tray in one form.
  GRef<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                         : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fail("cannot decode the image: out of memory");
  return TrayImage(std::make_shared<Impl>(std::move(rgba)));
}

Result<TrayImage> TrayImage::from_rgba(int width, int height, std::span<const std::uint8_t> pixels) {
  // The cap keeps the sums below in range: 4096 x 4096 gives a stride of 16384, which fits the int
  // cast, and 67108864 bytes in all.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096)
    return fail("invalid image size {} x {}", width, height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // Rows carry no padding and the match is exact: 2 x 3 needs 24 bytes, so 23 or 25 are refused.
  if (pixels.size() != stride * static_cast<std::size_t>(height))
    return fail("image data holds {} bytes, {} x {} RGBA needs {}", pixels.size(), width, height,
                stride * static_cast<std::size_t>(height));
  // Copies the pixels, so the caller's span need not outlive this call.
  GBytesRef data(g_bytes_new(pixels.data(), pixels.size()));
  GRef<GdkPixbuf> pb(
      gdk_pixbuf_new_from_bytes(data.get(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, static_cast<int>(stride)));
  if (!pb) return fail("cannot build an image of {} x {}", width, height);
  return TrayImage(std::make_shared<Impl>(std::move(pb)));
}

int TrayImage::width() const { return gdk_pixbuf_get_width(impl_->pixbuf.get()); }
int TrayImage::height() const { return gdk_pixbuf_get_height(impl_->pixbuf.get()); }

Result<std::string> TrayImage::to_png() const {
  gchar* raw = nullptr;
  gsize size = 0;
  GError* raw_err = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(impl_->pixbuf.get(), &raw, &size, "png", &raw_err, nullptr);
  GChars buffer(raw);
  GErrorRef err(raw_err);
  if (!saved) return fail("cannot encode the image: {}", error_text(err.get()));
  // PNG data contains zero bytes, so the length must be given.
  return std::string(buffer.get(), size);
}

}  // namespace mirovane::platform
