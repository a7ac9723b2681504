#include "service/core/Metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vantrel::metrics {

// Raises the value to `total` and never lowers it: at 10, a late sample of 8 changes nothing. A
// failed exchange reloads `current`, so the comparison is made again against what another thread
// stored.
void TCounter::Mirror(std::uint64_t total) noexcept {
  std::uint64_t current = fValue.load(std::memory_order_relaxed);
  while (total > current && !fValue.compare_exchange_weak(current, total, std::memory_order_relaxed)) {
  }
}

void TGauge::Add(double d) noexcept {
  double current = fValue.load(std::memory_order_relaxed);
  // A failed exchange puts the fresh value into `current`, so the sum is computed again and no
  // concurrent addition is lost.
  while (!fValue.compare_exchange_weak(current, current + d, std::memory_order_relaxed)) {
  }
}

THistogram::THistogram(std::initializer_list<double> bounds) {
  for (const double b : bounds) {
    // Further bounds are dropped; observations above the last kept one land in the extra slot that
    // fCounts has beyond kMaxBuckets.
    if (fBucketCount == kMaxBuckets) break;
    // A repeated or falling bound is skipped: {0.1, 0.1, 0.5} keeps 0.1 and 0.5.
    if (fBucketCount > 0 && !(b > fBounds[fBucketCount - 1])) continue;  // rising bounds only
    fBounds[fBucketCount++] = b;
  }
}

void THistogram::Observe(double seconds) noexcept {
  if (!(seconds >= 0)) seconds = 0;  // a clock step backwards (or NaN) counts as no time
  std::size_t i = 0;
  while (i < fBucketCount && seconds > fBounds[i]) ++i;
  // Bounds are inclusive, as Prometheus's le expects. With bounds 0.1 and 0.5, a value of 0.1 goes
  // to slot 0, 0.3 to slot 1 and 2.0 to slot 2, the +Inf slot.
  fCounts[i].fetch_add(1, std::memory_order_relaxed);
  // The cap keeps the rounding within integer range, even for an infinite duration.
  const double micros = std::min(seconds * 1e6, 1e15);
  fSumMicros.fetch_add(static_cast<std::uint64_t>(std::llround(micros)), std::memory_order_relaxed);
}

THistogram::TSnapshot THistogram::Snapshot() const {
  TSnapshot s;
  s.bounds.assign(fBounds.begin(), fBounds.begin() + static_cast<std::ptrdiff_t>(fBucketCount));
  std::uint64_t running = 0;
  // Runs one past the last bound to take in the +Inf slot. Slots holding 3, 2 and 1 become 3, 5
  // and 6.
  for (std::size_t i = 0; i <= fBucketCount; ++i) {
    running += fCounts[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Read apart from the buckets: a scrape during an observation may see the sum a step behind,
  // which Prometheus tolerates; count is the +Inf bucket, so the two always agree.
  s.count = running;
  s.sum = static_cast<double>(fSumMicros.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

void TMetricsRegistry::Add(std::string_view name, std::string_view help, const TCounter& c, std::string_view labels) {
  AddSeries(name, help, TKind::Counter, labels, &c);
}
void TMetricsRegistry::Add(std::string_view name, std::string_view help, const TGauge& g, std::string_view labels) {
  AddSeries(name, help, TKind::Gauge, labels, &g);
}
void TMetricsRegistry::Add(std::string_view name, std::string_view help, const THistogram& h,
                           std::string_view labels) {
  AddSeries(name, help, TKind::Histogram, labels, &h);
}

void TMetricsRegistry::AddSeries(std::string_view name, std::string_view help, TKind kind, std::string_view labels,
                                 const void* object) {
  TLockGuard lock(fLock);
  auto it = std::find_if(fFamilies.begin(), fFamilies.end(), [&](const TFamily& f) { return f.name == name; });
  if (it == fFamilies.end()) {
    fFamilies.push_back(TFamily{std::string(name), std::string(help), kind, {}});
    it = std::prev(fFamilies.end());
  }
  it->series.push_back(TSeries{std::string(labels), object});
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 3.0 is written as "3" and 0.25 as "0.25"; the magnitude limit keeps the cast to long long in
  // range.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);  // shortest text that reads back as the same double
}

namespace {

// Backslash and line feed are escaped in both help texts and label values; a double quote only
// in label values, where it would end the value.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '"' && quote) {
      out += "\\\"";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string EscapeHelp(std::string_view text) { return Escape(text, false); }

std::string EscapeLabelValue(std::string_view text) { return Escape(text, true); }

namespace {

// Joins the fixed labels with an extra one: port="gateway" and le="0.5" give
// {port="gateway",le="0.5"}. With neither, the result is empty and the metric name stands bare.
std::string Braced(const std::string& labels, std::string_view extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  std::string out = "{" + labels;
  if (!labels.empty() && !extra.empty()) out += ',';
  out += extra;
  out += '}';
  return out;
}

const char* TypeName(TKind kind) {
  switch (kind) {
    case TKind::Counter:
      return "counter";
    case TKind::Gauge:
      return "gauge";
    case TKind::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

std::string TMetricsRegistry::Text() const {
  std::string out;
  out.reserve(16 * 1024);
  TLockGuard lock(fLock);
  for (const TFamily& family : fFamilies) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", family.name, EscapeHelp(family.help),
                   family.name, TypeName(family.kind));
    for (const TSeries& s : family.series) {
      switch (family.kind) {
        case TKind::Counter:
          fmt::format_to(std::back_inserter(out), "{}{} {}\n", family.name, Braced(s.labels),
                         static_cast<const TCounter*>(s.object)->Value());
          break;
        case TKind::Gauge:
          fmt::format_to(std::back_inserter(out), "{}{} {}\n", family.name, Braced(s.labels),
                         FormatValue(static_cast<const TGauge*>(s.object)->Value()));
          break;
        case TKind::Histogram: {
          const THistogram::TSnapshot snap = static_cast<const THistogram*>(s.object)->Snapshot();
          for (std::size_t i = 0; i < snap.bounds.size(); ++i) {
            fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", family.name,
                           Braced(s.labels, "le=\"" + FormatValue(snap.bounds[i]) + "\""), snap.cumulative[i]);
          }
          fmt::format_to(std::back_inserter(out), "{}_bucket{} {}\n", family.name, Braced(s.labels, "le=\"+Inf\""),
                         snap.count);
          fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n", family.name, Braced(s.labels),
                         FormatValue(snap.sum));
          fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", family.name, Braced(s.labels), snap.count);
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace vantrel::metrics
