// The service's measurements for a Prometheus scrape: counters, gauges and histograms that any
// thread adds to or sets with a relaxed atomic (no lock, no allocation), and TMetricsRegistry, which
// knows their names, help texts and fixed labels and writes the text exposition format.
//
// Labels are fixed when a series is registered: nothing a peer sends (a serial number, an address,
// an action) ever becomes a label, so the number of series is bounded by the code.
//
// Threads: Add/Set/Observe from any thread at any time. Register before the series is scraped
// (main, the service thread); Text from any thread (the endpoint's). The registry's lock guards the
// list of families only and is a leaf.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/Mutex.h"

namespace vantrel::metrics {

class TCounter {
 public:
  void Add(std::uint64_t n = 1) noexcept { fValue.fetch_add(n, std::memory_order_relaxed); }
  // For a counter that mirrors a total kept elsewhere (sampled): the total, never lower than before.
  void Mirror(std::uint64_t total) noexcept;
  std::uint64_t Value() const noexcept { return fValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> fValue{0};
};

class TGauge {
 public:
  void Set(double v) noexcept { fValue.store(v, std::memory_order_relaxed); }
  void Add(double d) noexcept;
  double Value() const noexcept { return fValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> fValue{0.0};
};

// A histogram of seconds over fixed bucket bounds (at most kMaxBuckets, rising). The sum is kept in
// microseconds, so an observation costs three relaxed additions.
class THistogram {
 public:
  static constexpr std::size_t kMaxBuckets = 16;
  explicit THistogram(std::initializer_list<double> bounds);
  void Observe(double seconds) noexcept;

  struct TSnapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (== count)
    double sum = 0;
    std::uint64_t count = 0;
  };
  TSnapshot Snapshot() const;

 private:
  std::array<double, kMaxBuckets> fBounds{};
  std::size_t fBucketCount = 0;
  std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> fCounts{};
  std::atomic<std::uint64_t> fSumMicros{0};
};

enum class TKind { Counter, Gauge, Histogram };

class TMetricsRegistry {
 public:
  // `name` is the whole metric name (with _total for counters); `labels` the fixed label text
  // without braces, e.g. port="gateway" (empty for none). The object must outlive the registry.
  // A family registered twice keeps its first help text; each series is added to it.
  void Add(std::string_view name, std::string_view help, const TCounter& c, std::string_view labels = {});
  void Add(std::string_view name, std::string_view help, const TGauge& g, std::string_view labels = {});
  void Add(std::string_view name, std::string_view help, const THistogram& h, std::string_view labels = {});

  // The Prometheus text exposition format (version 0.0.4) of every series, families in the order
  // they were registered.
  std::string Text() const;

 private:
  struct TSeries {
    std::string labels;
    const void* object;
  };
  struct TFamily {
    std::string name;
    std::string help;
    TKind kind;
    std::vector<TSeries> series;
  };
  void AddSeries(std::string_view name, std::string_view help, TKind kind, std::string_view labels,
                 const void* object);

  mutable TMutex fLock;
  std::vector<TFamily> fFamilies GUARDED_BY(fLock);
};

// A sample value as the text format writes it: integers without a fraction, NaN and the
// infinities by their names, anything else with up to 17 significant digits.
std::string FormatValue(double v);
// A help text with backslashes and line feeds escaped; a label value with quotes escaped too.
std::string EscapeHelp(std::string_view text);
std::string EscapeLabelValue(std::string_view text);

}  // namespace vantrel::metrics
