// An image for the tray icon, decoded into 8-bit RGBA pixels. Any thread; copies share
// the pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mirovane::platform {

class TrayImage {
 public:
  // PNG (or any format gdk-pixbuf reads) from memory; undecodable bytes are an error.
  static Result<TrayImage> from_png(std::string_view bytes);
  // Rows from top to bottom, 4 bytes per pixel; `pixels` must hold width * height * 4.
  static Result<TrayImage> from_rgba(int width, int height, std::span<const std::uint8_t> pixels);

  int width() const;
  int height() const;
  Result<std::string> to_png() const;

 private:
  struct Impl;
  explicit TrayImage(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirovane::platform
