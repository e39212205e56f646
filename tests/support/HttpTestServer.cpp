/*
 * Serves canned HTTP responses on a free localhost port, one Response per path, and records each
 * request's head; start() must succeed before port() or url() mean anything. A request is answered
 * once its head is complete. The configured Response chooses among a plain reply, a byte-by-byte
 * drip, a stall, a truncated body, a body held back until release(), header lines that never end,
 * or a hand-off to an EndlessWriter thread that streams zeros. Each answered request emits
 * requestServed with its full target. endlessBody() and endlessSystemBuffers() let a test weigh
 * how much of an endless body was sent against what the system can hold.
 */
#include "support/HttpTestServer.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Sends a response head and then zero bytes without end on a connection of
// its own, from a thread of its own, so that it sends as fast as the client
// takes the bytes in, whatever the thread of the test is doing.
class EndlessWriter
{
public:
    EndlessWriter(int fd, const QByteArray &head)
        : m_fd(fd)
        , m_head(head)
    {
        // A fixed send buffer keeps what the system holds for the client
        // known; one that grows by itself could hold megabytes.
        const int sendBuffer = 256 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        // The size actually set can differ from the one asked for, so it is read back.
        int held = 0;
        socklen_t length = sizeof held;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &held, &length) == 0)
            m_sendBuffer = held;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        // The pipe lets the destructor wake a poll() that would otherwise wait forever; on failure
        // both ends are -1.
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_state.started = true;
        m_thread = std::thread([this] { run(); });
    }

    ~EndlessWriter()
    {
        // Set first so run() returns at its next loop check even when it is not inside poll().
        m_stopped = true;
        const char stop = 0;
        // Without a working pipe, shutting the socket down makes the pending send or poll return,
        // so join() can finish.
        if (::write(m_wake[1], &stop, 1) < 0)
            ::shutdown(m_fd, SHUT_RDWR);
        // The thread is joined before any descriptor is closed, so it never uses a closed one.
        m_thread.join();
        ::close(m_fd);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    HttpTestServer::EndlessState state() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

    qint64 sendBuffer() const { return m_sendBuffer; }

private:
    void run()
    {
        static const QByteArray zeros(64 * 1024, '\0');
        // The head goes out first and is not counted; sent counts only body zeros.
        QByteArray pending = m_head;
        for (;;) {
            if (m_stopped)
                return;
            const QByteArray &data = pending.isEmpty() ? zeros : pending;
            const ssize_t sent = ::send(m_fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL);
            if (sent > 0) {
                if (!pending.isEmpty()) {
                    // A partial send keeps the rest: a 100-byte head with 60 sent leaves 40 for
                    // the next send.
                    pending.remove(0, sent);
                } else {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_state.sent += sent;
                }
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The client reads no more for now.
                pollfd fds[2] = { { m_fd, POLLOUT, 0 }, { m_wake[0], POLLIN, 0 } };
                // Waits without limit until the client takes bytes again or the wake pipe becomes
                // readable.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                    break;
                if (fds[1].revents != 0)
                    return;
                continue;
            }
            // Any other result, such as the peer closing, ends the stream and marks it ended.
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.ended = true;
    }

    const int m_fd;
    const QByteArray m_head;
    qint64 m_sendBuffer = 0;
    int m_wake[2] = { -1, -1 };
    // Atomic because the destructor's thread writes it while run() reads it.
    std::atomic<bool> m_stopped { false };
    // Guards m_state between run() and state() on the test's thread.
    mutable std::mutex m_mutex;
    HttpTestServer::EndlessState m_state;
    std::thread m_thread;
};

HttpTestServer::HttpTestServer(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpTestServer::acceptConnections);
}

HttpTestServer::~HttpTestServer()
{
    // A stalled connection still open ends with the server, after the
    // members its handlers use.
    for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>())
        socket->disconnect(this);
    m_endless.reset();
}

bool HttpTestServer::start()
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 HttpTestServer::port() const
{
    return m_server.serverPort();
}

QUrl HttpTestServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void HttpTestServer::setResponse(const QByteArray &path, const Response &response)
{
    // A later response for the same path replaces the earlier one.
    m_responses.insert(path, response);
}

void HttpTestServer::setBody(const QByteArray &path, const QByteArray &body)
{
    Response response;
    response.body = body;
    setResponse(path, response);
}

void HttpTestServer::setStatus(const QByteArray &path, int status, const QByteArray &reason,
                               const QList<QPair<QByteArray, QByteArray>> &headers)
{
    Response response;
    response.status = status;
    response.reason = reason;
    response.headers = headers;
    setResponse(path, response);
}

quint16 HttpTestServer::closedPort()
{
    QTcpServer probe;
    // Returns 0 if no port could be bound; otherwise the port was free a moment ago and nothing
    // listens on it now.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void HttpTestServer::acceptConnections()
{
    // One newConnection signal can cover several connections, so all of them are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_pending.remove(socket);
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    }
}

void HttpTestServer::readRequest(QTcpSocket *socket)
{
    // Only the head counts; request bodies are never read.
    QByteArray &pending = m_pending[socket];
    // Bytes pile up across readyRead signals until the blank line ending the head arrives.
    pending += socket->readAll();
    const qsizetype headEnd = pending.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QList<QByteArray> lines = pending.left(headEnd).split('\n');
    m_pending.remove(socket);
    // Further bytes on this connection, such as a body or a second request, are ignored.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    Request request;
    // "GET /a?x=1 HTTP/1.1" gives method GET and target /a?x=1; the trim also drops the '\r' left
    // by splitting on '\n'.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a name before the colon are skipped; names are stored lower-cased.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    m_requests.append(request);

    QByteArray path = request.target;
    const qsizetype query = path.indexOf('?');
    // Lookup ignores the query, so /a?x=1 uses the response set for /a.
    if (query >= 0)
        path.truncate(query);
    Response response;
    if (m_responses.contains(path)) {
        response = m_responses.value(path);
    } else {
        response.status = 404;
        response.reason = "Not Found";
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    // The status line is followed by numbered header lines that never end, so the head never
    // completes; the interval is at least 1 ms.
    if (response.endlessHead) {
        socket->write(head);
        dripHeaderLines(socket, qMax(response.dripIntervalMs, 1));
        Q_EMIT requestServed(request.target);
        return;
    }
    // An endless body has no length, so no Content-Length is added for it.
    bool hasLength = response.endless;
    for (const auto &header : std::as_const(response.headers)) {
        head += header.first + ": " + header.second + "\r\n";
        // The check ignores case, so a caller's own Content-Length is not doubled.
        hasLength = hasLength || header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    }
    if (!hasLength && !response.withoutLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // Every response asks the client to close, so each connection carries one request.
    head += "Connection: close\r\n\r\n";

    if (response.endless) {
        // The connection goes to the writer; the socket lets go of it
        // without ending it.
        const int fd = ::dup(int(socket->socketDescriptor()));
        socket->abort();
        // Assigning here drops any earlier writer, whose destructor stops its thread and closes
        // its connection.
        m_endless = std::make_shared<EndlessWriter>(fd, head);
        Q_EMIT requestServed(request.target);
        return;
    }

    QByteArray body = response.body;
    // Content-Length still gives the full size: a 100-byte body with closeAfterBodyBytes 40
    // announces 100, sends 40, then closes.
    if (response.closeAfterBodyBytes >= 0)
        body.truncate(response.closeAfterBodyBytes);
    socket->write(head);
    // HEAD gets only the head, whose Content-Length still states the body's size.
    if (request.method == "HEAD")
        body.clear();
    // Only a hold shorter than the body applies: the first bytes go out now, and the rest waits in
    // m_held under the path until release().
    if (response.holdAfterBodyBytes >= 0 && response.holdAfterBodyBytes < body.size()) {
        socket->write(body.left(response.holdAfterBodyBytes));
        m_held[path].append({ socket, body.mid(response.holdAfterBodyBytes) });
        Q_EMIT requestServed(request.target);
        return;
    }
    if (response.dripIntervalMs > 0) {
        drip(socket, body, response.dripIntervalMs, response.stall);
    } else {
        socket->write(body);
        // A stall leaves the connection open after the whole body.
        if (!response.stall)
            socket->disconnectFromHost();
    }
    Q_EMIT requestServed(request.target);
}

void HttpTestServer::drip(QTcpSocket *socket, const QByteArray &body, int intervalMs, bool stall)
{
    // Parented to the socket, so the timer goes away with it.
    auto *timer = new QTimer(socket);
    auto next = std::make_shared<qsizetype>(0);
    // One byte per tick: a 3-byte body goes out over three ticks, and the fourth tick stops the
    // timer and closes unless stalled.
    connect(timer, &QTimer::timeout, socket, [socket, timer, body, next, stall] {
        if (*next < body.size()) {
            socket->write(body.mid((*next)++, 1));
            return;
        }
        timer->stop();
        if (!stall)
            socket->disconnectFromHost();
    });
    timer->start(intervalMs);
}

void HttpTestServer::dripHeaderLines(QTcpSocket *socket, int intervalMs)
{
    auto *timer = new QTimer(socket);
    auto next = std::make_shared<qint64>(0);
    connect(timer, &QTimer::timeout, socket,
            [socket, next] { socket->write("X-Line-" + QByteArray::number((*next)++) + ": more to come\r\n"); });
    timer->start(intervalMs);
}

int HttpTestServer::held(const QByteArray &path) const
{
    return int(m_held.value(path).size());
}

void HttpTestServer::release(const QByteArray &path)
{
    // take() empties the entry, so a second release of the same path does nothing; null sockets
    // are skipped.
    for (const auto &[socket, rest] : m_held.take(path)) {
        if (!socket)
            continue;
        socket->write(rest);
        socket->disconnectFromHost();
    }
}

HttpTestServer::EndlessState HttpTestServer::endlessBody() const
{
    // Before any endless response has been served, a default state is returned.
    return m_endless ? m_endless->state() : EndlessState();
}

qint64 HttpTestServer::endlessSystemBuffers() const
{
    // The third figure is the most to which the system lets a receive
    // buffer grow by itself.
    QFile limits(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    // 64 MiB is used when the file cannot be read or parsed.
    qint64 receive = qint64(64) << 20;
    if (limits.open(QIODevice::ReadOnly)) {
        // simplified() collapses the whitespace so that a split on single spaces yields the three
        // figures.
        const QList<QByteArray> figures = limits.readAll().simplified().split(' ');
        bool ok = false;
        const qint64 value = figures.value(2).toLongLong(&ok);
        if (ok)
            receive = value;
    }
    // Together with the writer's send buffer, this gives the most bytes the system could hold
    // unread between writer and client.
    return receive + (m_endless ? m_endless->sendBuffer() : 0);
}
