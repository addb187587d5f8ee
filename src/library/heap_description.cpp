// HmDescribeHeap: the whole store as JSON lines (the format is in
// docs/heap-map.md). The store is read under the manager lock into pages of
// the library's own, as HmZoneInfo and HmHandleInfo records, at one moment;
// the lines are made from them once the lock is released, since turning a
// site into module and offset asks the system's loader, which has a lock
// of its own, and the sink may call any export.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/debug_modes.h"
#include "handles/lock.h"
#include "handles/sites.h"
#include "library/heap_info.h"
#include "store/platform_calls.h"
#include "store/watch.h"

namespace {

namespace store = hmem::store;

constexpr int kFormatVersion = 1;

// What was read under the lock: the zones, then the handles zone by zone.
class Reading {
 public:
  Reading() noexcept = default;
  ~Reading() { hmem::platform::pagesFree(pages_, bytes_); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // False when no pages could be had. Lock held.
  bool takeLocked() noexcept {
    std::size_t handles = 0;
    const std::int32_t zones = hmem::library::forEachZoneLocked([&](const store::Zone* z) {
      for (const store::HandleRecord* r = z->handles; r != nullptr; r = r->next) ++handles;
      return true;
    });
    zoneCount_ = static_cast<std::size_t>(zones);
    handleCount_ = handles;
    bytes_ = zoneCount_ * sizeof(HmZoneInfo) + handleCount_ * sizeof(HmHandleInfo);
    pages_ = hmem::platform::pagesAlloc(bytes_);
    if (pages_ == nullptr) return false;
    zones_ = static_cast<HmZoneInfo*>(pages_);
    handles_ = reinterpret_cast<HmHandleInfo*>(zones_ + zoneCount_);
    std::size_t z = 0;
    std::size_t h = 0;
    hmem::library::forEachZoneLocked([&](store::Zone* zone) {
      zones_[z++] = hmem::library::zoneInfoLocked(zone);
      for (store::HandleRecord* r = zone->handles; r != nullptr; r = r->next) {
        handles_[h++] = hmem::library::handleInfoLocked(r);
      }
      return true;
    });
    modes_ = hmem::debug::modes();
    quarantined_ = store::quarantinedCount();
    return true;
  }

  std::size_t zoneCount() const noexcept { return zoneCount_; }
  std::size_t handleCount() const noexcept { return handleCount_; }
  const HmZoneInfo& zone(std::size_t i) const noexcept { return zones_[i]; }
  const HmHandleInfo& handle(std::size_t i) const noexcept { return handles_[i]; }
  std::uint32_t modes() const noexcept { return modes_; }
  std::size_t quarantined() const noexcept { return quarantined_; }

 private:
  void* pages_ = nullptr;
  std::size_t bytes_ = 0;
  HmZoneInfo* zones_ = nullptr;
  HmHandleInfo* handles_ = nullptr;
  std::size_t zoneCount_ = 0;
  std::size_t handleCount_ = 0;
  std::uint32_t modes_ = 0;
  std::size_t quarantined_ = 0;
};

// One line being made, cut short rather than overrun.
class Line {
 public:
  // printf-style, as the checker's problem lines are.
  void add(const char* format, ...) noexcept  // NOLINT(cert-dcl50-cpp)
      __attribute__((format(printf, 2, 3))) {
    if (used_ >= sizeof text_) return;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
    const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
    va_end(args);
    if (n > 0) used_ += static_cast<std::size_t>(n);
    if (used_ >= sizeof text_) used_ = sizeof text_ - 1;
  }
  // `"name":"site text"` with the text escaped for JSON, or `"name":null`.
  void addSite(const char* name, const void* site) noexcept {
    char text[640];
    if (!hmem::handles::siteText(site, text, sizeof text)) {
      add(",\"%s\":null", name);
      return;
    }
    add(R"(,"%s":")", name);
    for (const char* c = text; *c != '\0'; ++c) {
      const auto u = static_cast<unsigned char>(*c);
      if (*c == '"' || *c == '\\') {
        add("\\%c", *c);
      } else if (u < 0x20) {
        add("\\u%04x", u);
      } else {
        add("%c", *c);
      }
    }
    add("\"");
  }
  const char* text() const noexcept { return text_; }

 private:
  char text_[2048] = {};
  std::size_t used_ = 0;
};

unsigned long long u64(std::uint64_t v) noexcept {
  return static_cast<unsigned long long>(v);
}

const char* boolean(std::uint32_t bits, std::uint32_t bit) noexcept {
  return (bits & bit) != 0 ? "true" : "false";
}

}  // namespace

[[gnu::cold]] int32_t HmDescribeHeap(HmTextSink sink, void* context) {
  if (sink == nullptr) return 0;
  Reading reading;
  {
    const hmem::handles::DiagnosticsEntry entry("HmDescribeHeap");
    if (!reading.takeLocked()) return kMemErrNoRoom;
  }
  std::int32_t lines = 0;
  auto deliver = [&](const Line& line) {
    sink(line.text(), context);
    ++lines;
  };
  {
    Line header;
    header.add(
        "{\"hmem\":\"heap description\",\"format\":%d,\"pointerBits\":%d,\"modes\":%u,"
        "\"inHeapLimit\":%u,\"zoneNominal\":%u,\"quarantined\":%llu}",
        kFormatVersion, static_cast<int>(sizeof(void*) * 8), reading.modes(), store::kInHeapLimit,
        store::kZoneMaximum, u64(reading.quarantined()));
    deliver(header);
  }
  std::uint64_t blocks = 0;
  std::uint64_t blockBytes = 0;
  std::size_t next = 0;
  for (std::size_t z = 0; z < reading.zoneCount(); ++z) {
    const HmZoneInfo& zone = reading.zone(z);
    blocks += zone.blocks;
    blockBytes += zone.blockBytes;
    Line line;
    line.add(
        "{\"zone\":%llu,\"kind\":\"%s\",\"nominal\":%u,\"budgetLeft\":%u,\"debt\":%u,"
        "\"blockBytes\":%llu,\"blocks\":%u,\"handles\":%u,\"locked\":%u,\"purgeable\":%u,"
        "\"resources\":%u,\"largestFree\":",
        u64(zone.id), zone.isGlobal != 0 ? "global" : "heap", zone.nominalBytes, zone.budgetLeft,
        zone.debt, u64(zone.blockBytes), zone.blocks, zone.handles, zone.locked, zone.purgeable,
        zone.resources);
    if (zone.largestFree == static_cast<std::uint32_t>(kHmLargestFreeUnknown)) {
      line.add("null}");
    } else {
      line.add("%u}", zone.largestFree);
    }
    deliver(line);
    // The zone's handles follow it, as they were read.
    for (std::uint32_t i = 0; i < zone.handles && next < reading.handleCount(); ++i, ++next) {
      const HmHandleInfo& h = reading.handle(next);
      Line hl;
      hl.add(
          "{\"handle\":\"0x%llx\",\"zone\":%llu,\"size\":%u,\"stored\":%u,\"empty\":%s,"
          "\"locked\":%s,\"purgeable\":%s,\"resource\":%s,\"sequence\":%llu",
          u64(reinterpret_cast<std::uintptr_t>(h.handle)), u64(h.zone), h.handleSize, h.storedSize,
          h.storedSize == 0 ? "true" : "false", boolean(h.flags, store::kLocked),
          boolean(h.flags, store::kPurgeable), boolean(h.flags, store::kResource), u64(h.sequence));
      hl.addSite("created", h.createdAt);
      hl.addSite("resized", h.resizedAt);
      hl.add("}");
      deliver(hl);
    }
  }
  Line end;
  end.add(
      "{\"end\":\"heap description\",\"zones\":%llu,\"handles\":%llu,\"blocks\":%llu,"
      "\"blockBytes\":%llu}",
      u64(reading.zoneCount()), u64(reading.handleCount()), u64(blocks), u64(blockBytes));
  deliver(end);
  return lines;
}
