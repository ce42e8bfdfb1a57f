#pragma once

#include <string_view>

// The SQL texts of the metric report store, used verbatim. Values only ever
// reach the database as bound parameters.
namespace kovra::metrics {

inline constexpr std::string_view kSqliteSchema =
    "CREATE TABLE IF NOT EXISTS node_metrics_reports (\n"
    "                            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                            node_pubkey TEXT NOT NULL,\n"
    "                            role TEXT NOT NULL,\n"
    "                            queue_depth INTEGER NOT NULL,\n"
    "                            node_latency_ms INTEGER NOT NULL,\n"
    "                            uptime_seconds INTEGER NOT NULL,\n"
    "                            timestamp_ms TEXT NOT NULL\n"
    "                        );\n"
    "                        CREATE INDEX IF NOT EXISTS idx_node_metrics_reports_time ON "
    "node_metrics_reports(timestamp_ms);";

inline constexpr std::string_view kPostgresSchema =
    "CREATE TABLE IF NOT EXISTS node_metrics_reports (\n"
    "                            id BIGSERIAL PRIMARY KEY,\n"
    "                            node_pubkey TEXT NOT NULL,\n"
    "                            role TEXT NOT NULL,\n"
    "                            queue_depth BIGINT NOT NULL,\n"
    "                            node_latency_ms BIGINT NOT NULL,\n"
    "                            uptime_seconds BIGINT NOT NULL,\n"
    "                            timestamp_ms NUMERIC NOT NULL\n"
    "                        );\n"
    "                        CREATE INDEX IF NOT EXISTS idx_node_metrics_reports_time ON "
    "node_metrics_reports(timestamp_ms);";

inline constexpr std::string_view kSqliteInsert =
    "INSERT INTO node_metrics_reports\n"
    "                        (node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, timestamp_ms)\n"
    "                        VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

inline constexpr std::string_view kPostgresInsert =
    "INSERT INTO node_metrics_reports\n"
    "                        (node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, timestamp_ms)\n"
    "                        VALUES ($1, $2, $3, $4, $5, $6)";

// Retention. The index finds one node's newest rows without a table scan;
// init creates it on old files too. Each trim deletes the rows older than
// the one at the given offset from the newest, so a table at or below the
// bound loses nothing. Ids only grow, so the lowest id is the oldest row.
inline constexpr std::string_view kRetentionIndex =
    "CREATE INDEX IF NOT EXISTS idx_node_metrics_reports_node ON node_metrics_reports(node_pubkey, id)";

inline constexpr std::string_view kSqliteTrimNode =
    "DELETE FROM node_metrics_reports WHERE node_pubkey = ?1 AND id <= "
    "(SELECT id FROM node_metrics_reports WHERE node_pubkey = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)";
inline constexpr std::string_view kSqliteTrimAll =
    "DELETE FROM node_metrics_reports WHERE id <= "
    "(SELECT id FROM node_metrics_reports ORDER BY id DESC LIMIT 1 OFFSET ?1)";

inline constexpr std::string_view kPostgresTrimNode =
    "DELETE FROM node_metrics_reports WHERE node_pubkey = $1 AND id <= "
    "(SELECT id FROM node_metrics_reports WHERE node_pubkey = $1 ORDER BY id DESC LIMIT 1 OFFSET $2)";
inline constexpr std::string_view kPostgresTrimAll =
    "DELETE FROM node_metrics_reports WHERE id <= "
    "(SELECT id FROM node_metrics_reports ORDER BY id DESC LIMIT 1 OFFSET $1)";

}  // namespace kovra::metrics
