#include "platform/trace/wire_trace.h"

#include <chrono>

namespace wire {

namespace {

constexpr size_t BYTES_A_LINE = 16;

uint64_t now_ns() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

bool WireTrace::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "we");
  start_ = now_ns();
  return file_ != nullptr;
}

void WireTrace::close() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
}

void WireTrace::stamp() {
  const uint64_t elapsed = now_ns() - start_;
  std::fprintf(file_, "%7llu.%06llu ", static_cast<unsigned long long>(elapsed / 1000000000u),
               static_cast<unsigned long long>(elapsed % 1000000000u / 1000u));
}

void WireTrace::rate(uint32_t bits_per_second) {
  if (file_ == nullptr || bits_per_second == rate_) return;
  rate_ = bits_per_second;
  stamp();
  std::fprintf(file_, "rate %lu bit/s\n", static_cast<unsigned long>(bits_per_second));
  std::fflush(file_);
}

void WireTrace::note(const std::string& text) {
  if (file_ == nullptr) return;
  stamp();
  std::fprintf(file_, "%s\n", text.c_str());
  std::fflush(file_);
}

// Flushed a line at a time, so a run that is killed leaves everything up to its last event.
void WireTrace::data(char direction, const uint8_t* bytes, size_t count) {
  if (file_ == nullptr) return;
  for (size_t at = 0; at < count; at += BYTES_A_LINE) {
    stamp();
    std::fputc(direction, file_);
    for (size_t i = at; i < count && i < at + BYTES_A_LINE; ++i) std::fprintf(file_, " %02X", bytes[i]);
    std::fputc('\n', file_);
  }
  std::fflush(file_);
}

}  // namespace wire
