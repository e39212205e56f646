#pragma once

#include <QByteArray>

namespace Platform {

enum class ExchangeResult { Exchanged, Unsupported, Failed };

// Swaps what two existing paths name in one step, so that neither name is
// ever missing. Unsupported where the file system cannot swap names; Failed
// with *reason (an errno value) otherwise.
ExchangeResult exchangePaths(const QByteArray &first, const QByteArray &second, int *reason);

} // namespace Platform
