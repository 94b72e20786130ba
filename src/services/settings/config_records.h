// Field tables of the configuration tree: the YAML keys in file order.
// The Loki credentials of the logs section are deliberately not listed, so
// they are never read from or written to the file. The clamav and filewatch
// sections carry their tables with them (dto/config).
#pragma once

#include "core/record.h"
#include "services/settings/config.h"

namespace halvora {

#define HALVORA_CFG(Type, Member, Key) field(#Member, &Type::Member, Key).yaml(Key)

HALVORA_RECORD(ServerConfig, HALVORA_CFG(ServerConfig, Address, "address"), HALVORA_CFG(ServerConfig, Key, "key"),
               HALVORA_CFG(ServerConfig, Ca, "ca"), HALVORA_CFG(ServerConfig, AgentId, "agent-id"),
               HALVORA_CFG(ServerConfig, Protocol, "protocol"), HALVORA_CFG(ServerConfig, Updates, "updates"))

HALVORA_RECORD(AgentConfig, HALVORA_CFG(AgentConfig, UpdateInterval, "update-interval"),
               HALVORA_CFG(AgentConfig, Splay, "splay"))

HALVORA_RECORD(LogsConfig, HALVORA_CFG(LogsConfig, Enabled, "enabled"),
               HALVORA_CFG(LogsConfig, CollectionSchedule, "collection_schedule"),
               HALVORA_CFG(LogsConfig, StateFile, "state_file"),
               HALVORA_CFG(LogsConfig, MaxBatchSize, "max_batch_size"),
               HALVORA_CFG(LogsConfig, MaxLineLength, "max_line_length"),
               HALVORA_CFG(LogsConfig, MaxRetries, "max_retries"),
               HALVORA_CFG(LogsConfig, BufferFile, "buffer_file"),
               HALVORA_CFG(LogsConfig, MaxBufferSizeBytes, "max_buffer_size_bytes").fixed64(),
               HALVORA_CFG(LogsConfig, WatchedFiles, "watched_files"),
               HALVORA_CFG(LogsConfig, DefaultLabels, "default_labels"))

HALVORA_RECORD(MetricsConfig, HALVORA_CFG(MetricsConfig, Enabled, "enabled"), HALVORA_CFG(MetricsConfig, Port, "port"),
               HALVORA_CFG(MetricsConfig, CollectionInterval, "collection_interval"),
               HALVORA_CFG(MetricsConfig, SubmitToServer, "submit_to_server"),
               HALVORA_CFG(MetricsConfig, SubmitInterval, "submit_interval"))

HALVORA_RECORD(Config, HALVORA_CFG(Config, Server, "server"), HALVORA_CFG(Config, Agent, "agent"),
               HALVORA_CFG(Config, GroupKey, "group-key"), HALVORA_CFG(Config, Id, "id"),
               HALVORA_CFG(Config, ClamAV, "clamav"), HALVORA_CFG(Config, Logs, "logs"),
               HALVORA_CFG(Config, FileWatch, "filewatch"), HALVORA_CFG(Config, Metrics, "metrics"))

#undef HALVORA_CFG

}  // namespace halvora
