#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <memory>

class QTcpSocket;
class EndlessWriter;

// A small HTTP/1.1 server on 127.0.0.1 for tests of the network code. It
// answers each request with the canned response of its path (404 for a path
// it does not know) and closes the connection after every response.
class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    struct Response
    {
        int status = 200;
        QByteArray reason = "OK";
        // Sent as given; a Content-Length of the whole body is added unless
        // one is listed here or withoutLength is set (the body then ends
        // where the connection closes).
        QList<QPair<QByteArray, QByteArray>> headers;
        bool withoutLength = false;
        QByteArray body;
        // When not negative, only this many bytes of the body are sent before
        // the connection is closed: a transfer broken off.
        qint64 closeAfterBodyBytes = -1;
        // With closeAfterBodyBytes: the connection stays open after those
        // bytes instead, and nothing more comes: a server that stalls.
        bool stall = false;
        // When positive, the body goes out one byte at a time, one every
        // this many milliseconds: a server that drips.
        int dripIntervalMs = 0;
        // The body is an endless run of zero bytes, without a length, sent
        // from a thread of its own as fast as the client takes it in (see
        // endlessBody()); the body given here is not sent.
        bool endless = false;
        // After the status line, header lines without end, one every
        // dripIntervalMs: a head that never ends.
        bool endlessHead = false;
        // When not negative, only this many bytes of the body are sent; the
        // rest follows when release() is called for the path.
        qint64 holdAfterBodyBytes = -1;
    };

    // What the writer of the last endless body has done so far.
    struct EndlessState
    {
        bool started = false;
        // Bytes handed to the system, which took them from the writer.
        qint64 sent = 0;
        // The client closed the connection.
        bool ended = false;
    };

    struct Request
    {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    // Listens on 127.0.0.1 with a port the system chooses.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by path.
    QUrl url(const QString &path = QString()) const;

    void setResponse(const QByteArray &path, const Response &response);
    // Status 200 with the body.
    void setBody(const QByteArray &path, const QByteArray &body);
    // A status without body, e.g. 404 "Not Found", or 301 with a Location.
    void setStatus(const QByteArray &path, int status, const QByteArray &reason,
                   const QList<QPair<QByteArray, QByteArray>> &headers = {});

    const QList<Request> &requests() const { return m_requests; }

    // How many responses of the path wait for release().
    int held(const QByteArray &path) const;
    // Sends the rest of every held response of the path, and ends them.
    void release(const QByteArray &path);

    // A port on 127.0.0.1 on which nothing listens: connections are refused.
    static quint16 closedPort();

    EndlessState endlessBody() const;
    // The most that the system can hold of the endless body between the
    // writer and the client: the writer's send buffer and the largest that
    // a receive buffer grows to.
    qint64 endlessSystemBuffers() const;

Q_SIGNALS:
    void requestServed(const QByteArray &target);

private:
    void acceptConnections();
    void readRequest(QTcpSocket *socket);
    void drip(QTcpSocket *socket, const QByteArray &body, int intervalMs, bool stall);
    void dripHeaderLines(QTcpSocket *socket, int intervalMs);

    QTcpServer m_server;
    QHash<QByteArray, Response> m_responses;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<Request> m_requests;
    // The rest of each held response, by path.
    QHash<QByteArray, QList<QPair<QPointer<QTcpSocket>, QByteArray>>> m_held;
    std::shared_ptr<EndlessWriter> m_endless;
};
