#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

// A flag of the conversion state, shared by the window and the worker without
// a lock. Every access is one relaxed load or store of the whole value: each
// writer stores a fixed value, so no read-modify-write is ever needed.
class ConversionFlag
{
public:
    constexpr ConversionFlag() = default;
    ConversionFlag(const ConversionFlag &) = delete;
    ConversionFlag &operator=(const ConversionFlag &) = delete;

    operator bool() const { return m_value.load(std::memory_order_relaxed); }
    ConversionFlag &operator=(bool value)
    {
        m_value.store(value, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<bool> m_value { false };
};

// What the window chose; the worker takes a private copy when a conversion
// really starts, so later choices never reach a running conversion.
extern QString SourcePath;
extern QString DestinationPath;
extern int IdentityCounter;

extern ConversionFlag ConversionRunning;
extern ConversionFlag StopRequested;
extern ConversionFlag ConversionAborted;

// Scratch lists of the converters; emptied after every conversion.
extern QStringList MessageLines;
extern QStringList EmlxPaths;
extern QStringList EmlxPartPaths;
