// Which pages a browser may reach the server from.
#pragma once

#include <QByteArray>
#include <QStringList>

namespace velanto::server {

// The agent page's origin: the program serves it under its own scheme.
inline constexpr char kAgentOrigin[] = "app://velanto";

enum class OriginKind { Refused, None, Agent, Console, Extra };

// What the Origin header of a request (or WebSocket handshake) reaching the
// server under `host` stands for; `extraOrigins` are the configured ones.
OriginKind classifyOrigin(const QByteArray &origin, const QByteArray &host, const QStringList &extraOrigins);

}  // namespace velanto::server
