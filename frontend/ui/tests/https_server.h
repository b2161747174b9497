// Test support: a real HTTPS server on the loopback with a certificate made by openssl when
// the server starts, and the client-side trust of that certificate for this process.
#pragma once

#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslServer>
#include <QTemporaryDir>

class TestHttpsServer : public QObject {
  Q_OBJECT

 public:
  struct Response {
    int status = 200;
    QByteArray body;
  };

  TestHttpsServer();
  bool start();  // makes the certificate and listens on 127.0.0.1
  QString origin() const;  // "https://localhost:PORT"
  void route(const QString& path, Response response) { routes.insert(path, std::move(response)); }
  // Adds this server's certificate to the authorities every new TLS connection trusts.
  void trustInThisProcess() const;
  int served = 0;

 signals:
  void responded();

 private:
  void serve(QSslSocket* socket);

  QTemporaryDir dir;
  QSslServer server;
  QSslCertificate certificate;
  QHash<QString, Response> routes;
};

// An origin on which nothing listens.
QString refusedOrigin();
