// The health metrics: their families and fixed series, label bounds, the
// stamps taken from the clock, and that they stay out of the submission.
#include "metrics/health_metrics.h"

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/metrics_service.h"
#include "support/fake_clock.h"

namespace halvora {
namespace {

using Instant = Clock::Instant;

// Every test gets a new clock and a new HealthMetrics with its own registry, so counts start at
// zero and no test sees the figures of another.
class HealthMetricsTest : public ::testing::Test {
 protected:
  // Declared before health_, which is built with it and reads it later for its stamps. The fixed
  // start lets tests write the expected stamp out in full: 1800000000, and 1800000030 once the
  // clock has moved by 30 seconds.
  testing::FakeClock clock_{Instant(std::chrono::seconds(1'800'000'000))};
  HealthMetrics health_{"2.0.4", clock_};

  // Gathers anew on each call, so it shows the figures as they are at that moment. A failed
  // gathering is reported as a test failure and gives empty text, in which has() finds nothing.
  std::string scrape() {
    auto families = health_.registry().Gather();
    EXPECT_TRUE(families) << families.error().message();
    return families ? renderTextExposition(*families) : "";
  }
  // The newlines on both sides make this a match of a whole line: a search for a value of 1 is not
  // satisfied by 10, nor a name by the end of a longer one. The comment lines of a family come
  // before its samples, so a sample has a newline in front of it.
  bool has(const std::string& line) { return scrape().find("\n" + line + "\n") != std::string::npos; }
};

// Series with known label values are exposed at 0 before anything happens, so that a query can see
// the step from 0 to 1. A series that first appears at 1 would hide its first event from rate()
// and increase().
TEST_F(HealthMetricsTest, FixedSeriesExistFromTheStart) {
  const std::string lines[] = {
      "halvora_agent_build_info{version=\"2.0.4\"} 1",
      "halvora_agent_exchange_requests_total{endpoint=\"update\",result=\"ok\"} 0",
      "halvora_agent_exchange_requests_total{endpoint=\"reconciliation_result\",result=\"invalid_answer\"} 0",
      "halvora_agent_last_update_success_timestamp_seconds 0",
      "halvora_agent_update_interval_seconds 0",
      "halvora_agent_reconcile_passes_total{result=\"module_failed\"} 0",
      "halvora_agent_last_reconcile_success_timestamp_seconds 0",
      "halvora_agent_log_entries_read_total 0",
      "halvora_agent_log_entries_pushed_total 0",
      "halvora_agent_log_entries_dropped_total 0",
      "halvora_agent_log_entries_buffered 0",
      "halvora_agent_log_push_failures_total{cause=\"not_configured\"} 0",
      "halvora_agent_log_push_failures_total{cause=\"transport\"} 0",
      "halvora_agent_log_push_circuit_state{state=\"closed\"} 1",
      "halvora_agent_log_push_circuit_state{state=\"half_open\"} 0",
  };
  for (const auto& line : lines) EXPECT_TRUE(has(line)) << line << "\n" << scrape();
  // 6 endpoints by 4 results, and nothing of the families counted by name.
  const std::string text = scrape();
  size_t exchanges = 0;
  // Counts the sample lines of one family. Each search starts one character past the last hit,
  // without which the loop would find the same line forever; the newline and the brace keep the
  // HELP and TYPE lines out of the count.
  for (size_t at = 0; (at = text.find("\nhalvora_agent_exchange_requests_total{", at)) != std::string::npos; ++at) {
    ++exchanges;
  }
  EXPECT_EQ(exchanges, 24u);
  // Job names are not known beforehand, so this family has no series until a job has run.
  EXPECT_EQ(text.find("halvora_agent_job_runs_total{"), std::string::npos);
}

TEST_F(HealthMetricsTest, StampsComeFromTheClockAndOnlyForSuccess) {
  health_.UpdateSucceeded();
  EXPECT_TRUE(has("halvora_agent_last_update_success_timestamp_seconds 1800000000"));
  // With the clock moved on, a stamp taken at the time of the call can be told from one taken at
  // construction or from the update before it.
  clock_.advance(std::chrono::seconds(30));
  // The failed pass is counted under its result but leaves the stamp at 0; only the next pass,
  // which completes, sets it.
  health_.ReconcilePass(PassResult::Failed);
  EXPECT_TRUE(has("halvora_agent_last_reconcile_success_timestamp_seconds 0")) << "a failed pass is no success";
  health_.ReconcilePass(PassResult::ModuleFailed);
  EXPECT_TRUE(has("halvora_agent_last_reconcile_success_timestamp_seconds 1800000030"))
      << "the pass completed, though a module failed";
  EXPECT_TRUE(has("halvora_agent_reconcile_passes_total{result=\"failed\"} 1"));
  EXPECT_TRUE(has("halvora_agent_reconcile_passes_total{result=\"module_failed\"} 1"));
}

// Each distinct label value creates a series of its own in Prometheus, so free text in a label
// would let their number grow without limit. Values outside the accepted set are folded into
// "other".
TEST_F(HealthMetricsTest, LabelValuesStayInTheirSets) {
  health_.ReconcileChange("apt", "install", true);
  health_.ReconcileChange("apt", "install", true);
  health_.ReconcileChange("../etc/passwd", "rm -rf /", false);
  // Labels are judged one by one: the module os is kept while the action, with its trailing
  // newline, becomes "other".
  health_.ReconcileChange("os", "configure\n", false);
  health_.PackageToolCall("apt-get", "ok");
  health_.PackageToolCall("evil tool", "weird");
  // The capitals and the space put this name outside the accepted form; the run is still counted,
  // under "other".
  health_.JobRun("Exchange Job", true, 1);
  EXPECT_TRUE(has("halvora_agent_reconcile_changes_total{action=\"install\",module=\"apt\",result=\"success\"} 2"));
  EXPECT_TRUE(has("halvora_agent_reconcile_changes_total{action=\"other\",module=\"other\",result=\"failure\"} 1"));
  EXPECT_TRUE(has("halvora_agent_reconcile_changes_total{action=\"other\",module=\"os\",result=\"failure\"} 1"));
  EXPECT_TRUE(has("halvora_agent_package_tool_calls_total{result=\"ok\",tool=\"apt-get\"} 1"));
  EXPECT_TRUE(has("halvora_agent_package_tool_calls_total{result=\"other\",tool=\"other\"} 1"));
  EXPECT_TRUE(has("halvora_agent_job_runs_total{job_name=\"other\",result=\"success\"} 1"));

  // The longest accepted name has 32 characters: 32 times "a" is kept and 33 times becomes
  // "other". A name is never shortened or converted to fit, so "Apt" does not turn into "apt"; the
  // empty name, a space and bytes outside ASCII are refused as well.
  struct Case {
    std::string name, want;
  } cases[] = {{"clamav_scan", "clamav_scan"},  {"log-collection", "log-collection"}, {"", "other"},
               {std::string(33, 'a'), "other"}, {std::string(32, 'a'), std::string(32, 'a')},
               {"Apt", "other"},                {"a b", "other"},                     {"caf\xc3\xa9", "other"}};
  for (const auto& c : cases) EXPECT_EQ(boundedName(c.name), c.want) << c.name;
}

TEST_F(HealthMetricsTest, VersionLabelIsBounded) {
  // Written out unescaped, the quote and the newline in this version would end the label early and
  // add a sample line of its own. The whole value is replaced by "unknown", and no part of it is
  // kept.
  HealthMetrics odd("2.0.4\"} 1\nfake_metric 9", clock_);
  auto families = odd.registry().Gather();
  ASSERT_TRUE(families);
  const std::string text = renderTextExposition(*families);
  EXPECT_NE(text.find("halvora_agent_build_info{version=\"unknown\"} 1"), std::string::npos) << text;
}

// Exactly one state stands at 1 at a time, so each change must also reset the state before it. The
// state is passed as "half-open" with a hyphen but appears as half_open in the label.
TEST_F(HealthMetricsTest, CircuitStateIsOneHot) {
  health_.LogPushCircuitState("half-open");
  EXPECT_TRUE(has("halvora_agent_log_push_circuit_state{state=\"closed\"} 0"));
  EXPECT_TRUE(has("halvora_agent_log_push_circuit_state{state=\"half_open\"} 1"));
  EXPECT_TRUE(has("halvora_agent_log_push_circuit_state{state=\"open\"} 0"));
  // Moves on from half-open without passing through closed, which shows that the reset is not tied
  // to one starting state.
  health_.LogPushCircuitState("open");
  EXPECT_TRUE(has("halvora_agent_log_push_circuit_state{state=\"half_open\"} 0"));
  EXPECT_TRUE(has("halvora_agent_log_push_circuit_state{state=\"open\"} 1"));
}

// The counters add up over calls, 3 and 4 giving 7, while the buffer figure is replaced by each
// call: 9 and then 1 leaves 1.
TEST_F(HealthMetricsTest, LogFiguresAddUpAndTheBufferIsAGauge) {
  health_.LogEntriesRead(3);
  health_.LogEntriesRead(4);
  health_.LogEntriesPushed(5);
  health_.LogEntriesDropped(2);
  health_.LogEntriesBuffered(9);
  health_.LogEntriesBuffered(1);
  health_.LogPushFailed(LogPushFailure::RateLimited);
  EXPECT_TRUE(has("halvora_agent_log_entries_read_total 7"));
  EXPECT_TRUE(has("halvora_agent_log_entries_pushed_total 5"));
  EXPECT_TRUE(has("halvora_agent_log_entries_dropped_total 2"));
  EXPECT_TRUE(has("halvora_agent_log_entries_buffered 1"));
  EXPECT_TRUE(has("halvora_agent_log_push_failures_total{cause=\"rate_limited\"} 1"));
}

// Each start raises the in-flight gauge and each finished run lowers it, whether it succeeded or
// failed: two starts give 2, two runs bring it back to 0. The skipped run has a counter of its own
// and does not touch the gauge.
TEST_F(HealthMetricsTest, JobRunsInFlightDurationsAndSkips) {
  health_.JobStarted("exchange");
  health_.JobStarted("exchange");
  EXPECT_TRUE(has("halvora_agent_job_runs_in_flight{job_name=\"exchange\"} 2"));
  health_.JobRun("exchange", true, 0.5);
  health_.JobRun("exchange", false, 90);
  health_.JobSkipped("exchange");
  EXPECT_TRUE(has("halvora_agent_job_runs_in_flight{job_name=\"exchange\"} 0"));
  EXPECT_TRUE(has("halvora_agent_job_runs_total{job_name=\"exchange\",result=\"success\"} 1"));
  EXPECT_TRUE(has("halvora_agent_job_runs_total{job_name=\"exchange\",result=\"failure\"} 1"));
  EXPECT_TRUE(has("halvora_agent_job_runs_skipped_total{job_name=\"exchange\"} 1"));
  // Buckets are cumulative. The run of 0.5 seconds is in every bucket checked here, the one of 90
  // seconds only from 600 up, which gives 1, 1, 2 and 2; the sum is 0.5 + 90 = 90.5.
  EXPECT_TRUE(has("halvora_agent_job_duration_seconds_bucket{job_name=\"exchange\",le=\"1\"} 1"));
  EXPECT_TRUE(has("halvora_agent_job_duration_seconds_bucket{job_name=\"exchange\",le=\"60\"} 1"));
  EXPECT_TRUE(has("halvora_agent_job_duration_seconds_bucket{job_name=\"exchange\",le=\"600\"} 2"));
  EXPECT_TRUE(has("halvora_agent_job_duration_seconds_bucket{job_name=\"exchange\",le=\"+Inf\"} 2"));
  EXPECT_TRUE(has("halvora_agent_job_duration_seconds_sum{job_name=\"exchange\"} 90.5"));
}

// The submission reads the default registry only: health figures never
// reach the server, and the endpoint serves both.
TEST(HealthMetricsRegistry, StaysOutOfTheSubmissionAndIsServedBesideIt) {
  // Two separate registries: the service writes to this one, while the health figures go to the
  // one that HealthMetrics owns.
  MetricsRegistry defaults;
  MetricsService service(defaults);
  testing::FakeClock clock{Instant(std::chrono::seconds(1'800'000'000))};
  HealthMetrics health("2.0.4", clock);
  health.UpdateSucceeded();
  health.LogEntriesRead(3);
  service.RecordClamAVScan("", "h", "scheduled", "clean");

  // The health figures were recorded before this snapshot, so a leak into the default registry
  // would show up as a further family and break the count of one.
  auto snapshot = service.GetMetricsSnapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].Name, "halvora_clamav_scans_total");

  // The health registry is handed over as a second source beside the default one, and a single
  // answer carries the families of both.
  ScrapeHandler handler(defaults, &health.registry());
  auto answer = handler.Serve("");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\nhalvora_clamav_scans_total{"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\nhalvora_agent_log_entries_read_total 3\n"), std::string::npos) << answer.body;
  // Families in name order across both registries.
  EXPECT_LT(answer.body.find("# HELP halvora_agent_"), answer.body.find("# HELP halvora_clamav_"));
}

}  // namespace
}  // namespace halvora
