// Metrics submission records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/record.h"

namespace halvora {

// One measured value with the labels that tell it apart from the other samples of its family. The
// map holds each label name once, in sorted order.
struct MetricSample {
  std::map<std::string, std::string> Labels;
  // Starts at 0, so a sample nobody filled in looks the same as a true reading of zero.
  double Value = 0;
};
HALVORA_RECORD(MetricSample, field("Labels", &MetricSample::Labels, "labels"),
               field("Value", &MetricSample::Value, "value"))

struct MetricFamily {
  std::string Name;
  std::string Type;
  std::string Help;
  // Name, type and help are held once for all of these.
  std::vector<MetricSample> Samples;
};
HALVORA_RECORD(MetricFamily, field("Name", &MetricFamily::Name, "name"), field("Type", &MetricFamily::Type, "type"),
               field("Help", &MetricFamily::Help, "help"), field("Samples", &MetricFamily::Samples, "samples"))

struct AgentMetricsSubmission {
  std::string HostID;
  std::string Hostname;
  // The key travels in the record itself, so dumping a submission to a log would expose it.
  std::string AuthKey;
  std::vector<MetricFamily> Metrics;
};
HALVORA_RECORD(AgentMetricsSubmission, field("HostID", &AgentMetricsSubmission::HostID, "host_id"),
               field("Hostname", &AgentMetricsSubmission::Hostname, "hostname"),
               field("AuthKey", &AgentMetricsSubmission::AuthKey, "auth_key"),
               field("Metrics", &AgentMetricsSubmission::Metrics, "metrics"))

// The answer to a metrics submission.
struct MetricsResponse {
  // The submission counts as accepted only when this is "success"; the empty default does not.
  std::string Status;
  std::string Message;
};
HALVORA_RECORD(MetricsResponse, field("Status", &MetricsResponse::Status, "status"),
               field("Message", &MetricsResponse::Message, "message"))

}  // namespace halvora
