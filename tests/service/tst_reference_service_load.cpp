// The reference service keeps answering while clients hold connections with half-sent requests.
#include "support/ReferenceService.h"

#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <vector>

class TestReferenceServiceLoad : public QObject {
    Q_OBJECT
  private slots:
    void halfSentRequestsDoNotStallOthers() {
        ReferenceService service;
        QVERIFY2(service.isRunning(), qPrintable(service.error()));
        std::vector<std::unique_ptr<QTcpSocket>> stuck;
        for (int i = 0; i < 40; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, quint16(service.url().port()));
            QVERIFY(socket->waitForConnected(5000));
            socket->write("POST /api/jobs HTTP/1.1\r\nHost: x\r\nContent-Le");
            QVERIFY(socket->waitForBytesWritten(5000));
            stuck.push_back(std::move(socket));
        }
        // Answered within the helper's own limit (10 s); before, the stuck connections held
        // every worker for longer than that.
        const ReferenceService::Reply reply = service.request("GET", "/");
        QVERIFY2(reply.status > 0, "no answer while connections are stuck");
    }
};

QTEST_GUILESS_MAIN(TestReferenceServiceLoad)
#include "tst_reference_service_load.moc"
