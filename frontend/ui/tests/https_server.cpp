/*
 * Answers HTTPS requests on a loopback port with responses looked up by path. start() must succeed
 * first: it makes the certificate that trustInThisProcess adds and opens the port that origin
 * names. Each connection gets one response and is then closed, after which served and responded()
 * report it.
 */
#include "https_server.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

TestHttpsServer::TestHttpsServer() {
  // One signal may stand for several waiting connections, so the queue is emptied each time.
  connect(&server, &QSslServer::pendingConnectionAvailable, this, [this] {
    while (QTcpSocket* s = server.nextPendingConnection()) serve(qobject_cast<QSslSocket*>(s));
  });
}

// False when openssl cannot be run or fails, when its files cannot be read, or when the port
// cannot be opened.
bool TestHttpsServer::start() {
  const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
  // The key is left without a passphrase so that it can be read back below, and the certificate
  // names localhost, the host that origin() uses.
  const int rc = QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                               "-days", "2", "-subj", "/CN=localhost", "-addext",
                                               "subjectAltName=DNS:localhost", "-batch"});
  if (rc != 0) return false;
  QFile keyFile(key), certFile(cert);
  if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) return false;
  certificate = QSslCertificate(certFile.readAll());
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setLocalCertificate(certificate);
  conf.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
  server.setSslConfiguration(conf);
  // Port 0 lets the system pick a free one.
  return !certificate.isNull() && server.listen(QHostAddress::LocalHost, 0);
}

QString TestHttpsServer::origin() const { return QStringLiteral("https://localhost:%1").arg(server.serverPort()); }

void TestHttpsServer::trustInThisProcess() const {
  // Extends a copy of the current default, which keeps the authorities already there. The change
  // holds for the whole process and is not undone here.
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificate(certificate);
  QSslConfiguration::setDefaultConfiguration(conf);
}

void TestHttpsServer::serve(QSslSocket* socket) {
  // Gathers the request over several readyRead signals; it is freed with the socket on disconnect.
  auto* request = new QByteArray;
  connect(socket, &QSslSocket::disconnected, socket, [socket, request] {
    delete request;
    socket->deleteLater();
  });
  connect(socket, &QSslSocket::readyRead, this, [this, socket, request] {
    request->append(socket->readAll());
    // A request may come in pieces: nothing is answered until the blank line that ends its
    // headers.
    if (!request->contains("\r\n\r\n")) return;
    // "GET /a HTTP/1.1" splits into three parts, and the second, "/a", is the path. A query string
    // stays part of it, so a route must include it to match.
    const QList<QByteArray> line = request->left(request->indexOf("\r\n")).split(' ');
    const QString path = line.size() > 1 ? QString::fromLatin1(line[1]) : QString();
    const Response r = routes.value(path, Response{404, "<html><body>Not Found</body></html>"});
    socket->write("HTTP/1.1 " + QByteArray::number(r.status) + (r.status == 200 ? " OK" : " Error") +
                  "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(r.body.size()) + "\r\n\r\n" + r.body);
    socket->flush();
    socket->disconnectFromHost();
    // Counted before the signal, so a receiver called directly sees the new number.
    ++served;
    emit responded();
  });
}

// Lets the system pick a free port, notes it and closes it again, so that a connection to it finds
// no listener.
QString refusedOrigin() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QStringLiteral("https://localhost:%1").arg(port);
}
