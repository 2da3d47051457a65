// Linking this computer through the callback URL, and signing out, against the reference service.
#include "app/AppStateStage.h"
#include "platform/Paths.h"
#include "support/AppRig.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// Tests hand a callback URL to AppState::handle() as the desktop would. Accepted while linking()
// is set, it starts a claim of the code at the service; linking() turns false when the claim has
// ended, with a token on success or a message on failure. Most tests wait for one of these
// effects, because the claim is a real network request.
class TestLinking : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { pinLanguage(false); }
    // Qt Test runs this after each test function and each data row. Recordings left in the pending
    // folder would otherwise be picked up by the next test's upload pass.
    void cleanup() { QDir(Paths::pendingDir()).removeRecursively(); }

    void firstCodeIsClaimed() {
        AppRig f(AppRig::served);
        const QString code = f.service->linkCode();
        // Without this the callback is ignored, as the "not linking" row below shows.
        f.state->setLinking(true);
        // With two code items the first one counts; claiming "other" would fail.
        f.state->handle("tavelko-helper://link?code=" + code + "&code=other");
        QTRY_VERIFY(!f.state->linking());
        QVERIFY(f.state->token());
        // Waits, because the secret store may receive the token later than the state does.
        QTRY_COMPARE(f.secrets->items(), QList<QByteArray>{f.state->token()->toUtf8()});
        QCOMPARE(f.state->email(), QString(ReferenceService::builtInEmail));
        QCOMPARE(f.defaults->stringValue("email"),
                 std::optional<QString>(ReferenceService::builtInEmail));
        QCOMPARE(f.state->message(), std::nullopt);
        QVERIFY(f.notifications->posted.isEmpty()); // not onboarded yet: no notification
        // The code was single use.
        QVERIFY(f.service->claim(code).isEmpty());
    }

    void ignored_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("linking");
        // The one row with a valid URL: it is turned away because no linking is under way. The
        // other rows have linking on, so there the URL itself is the reason.
        QTest::newRow("not linking") << "tavelko-helper://link?code=%1" << false;
        QTest::newRow("other host") << "tavelko-helper://login?code=%1" << true;
        QTest::newRow("other scheme") << "tavelko://link?code=%1" << true;
        QTest::newRow("no code") << "tavelko-helper://link?other=%1" << true;
        // An item without "=" has no value and is ignored, whereas "code=" with an empty value is
        // still claimed (see failures_data()).
        QTest::newRow("code without value") << "tavelko-helper://link?code" << true;
        // Scheme and host are compared as written; Qt's parsing would lower-case them.
        QTest::newRow("upper-case scheme") << "TAVELKO-HELPER://link?code=%1" << true;
        QTest::newRow("mixed-case scheme") << "Tavelko-Helper://link?code=%1" << true;
        QTest::newRow("upper-case host") << "tavelko-helper://LINK?code=%1" << true;
        QTest::newRow("mixed-case host") << "tavelko-helper://Link?code=%1" << true;
    }
    void ignored() {
        QFETCH(QString, url);
        QFETCH(bool, linking);
        AppRig f(AppRig::served);
        const QString code = f.service->linkCode();
        f.state->setLinking(linking);
        // QString::arg() prints a warning when there is no placeholder to fill.
        f.state->handle(url.contains("%1") ? url.arg(code) : url);
        // There is no effect to wait for; the pause gives a wrongly sent claim time to reach the
        // service.
        QTest::qWait(300);
        QCOMPARE(f.state->token(), std::nullopt);
        // An ignored URL does not end the linking, so the right callback can still follow.
        QCOMPARE(f.state->linking(), linking);
        // Claiming uses the code up, so a successful claim here proves that nobody claimed it
        // before.
        QVERIFY(!f.service->claim(code).isEmpty()); // still unused
    }

    // The code reaches the service as the query holds it, percent-decoded only.
    void codeIsReadAsWritten_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("code");
        // Form decoding would turn the plus into a space; here it has to stay.
        QTest::newRow("plus") << "code=a+b"
                              << "a+b";
        // Percent-decoding happens once: %2B becomes a plus that is not touched again, and %20
        // becomes a space.
        QTest::newRow("encoded plus and space") << "code=a%2Bb%20c"
                                                << "a+b c";
        QTest::newRow("after another item") << "x=1&code=++"
                                            << "++";
    }
    void codeIsReadAsWritten() {
        QFETCH(QString, query);
        QFETCH(QString, code);
        AppRig f(AppRig::served);
        // A server of its own, since these codes were not issued by the reference service and the
        // test needs to see the body as sent.
        QTcpServer server; // answers the claim and keeps what it was sent
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray claimed; // the claim's body; other requests (the upload pass) get a 404
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket* socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [&claimed, socket] {
                // A request can arrive in several pieces, so what has come so far is kept on the
                // socket and joined with the new bytes.
                const QByteArray request =
                    socket->property("buffer").toByteArray() + socket->readAll();
                socket->setProperty("buffer", request);
                const qsizetype end = request.indexOf("\r\n\r\n");
                const bool claim = request.startsWith("POST /api/devices/claim ");
                // Waits for the blank line after the headers and, for a claim, for the brace that
                // closes its JSON body. Content-Length is not evaluated.
                if (end < 0 || (claim && !request.endsWith('}'))) return;
                // Skips the four bytes of the blank line, leaving the body.
                if (claim) claimed = request.mid(end + 4);
                const QByteArray reply = claim ? R"({"token":"t-1","email":"a@b"})" : "{}";
                socket->write(QByteArray(claim ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " +
                              QByteArray::number(reply.size()) + "\r\n\r\n" + reply);
                // Closes after the pending bytes are written. One request per connection means
                // that the buffer never has to be emptied.
                socket->disconnectFromHost();
            });
        });
        // Redirects the application from the rig's service to this server, so it has to come
        // before handle().
        f.defaults->setValue("server",
                             QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
        f.state->setLinking(true);
        f.state->handle("tavelko-helper://link?" + query);
        QTRY_COMPARE(f.state->token(), std::optional<QString>("t-1"));
        // Compared after JSON decoding, so the way the body escapes characters does not matter.
        QCOMPARE(QJsonDocument::fromJson(claimed).object().value("code").toString(), code);
    }

    void failures_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("message");
        // No fault is set here: the reference service itself refuses the code. The empty expected
        // message means that some message must appear, whatever its wording.
        QTest::newRow("empty code is still claimed") << "" << QJsonObject{} << "";
        // A status of 200 is not enough; without a token the sign-in counts as failed and a
        // general message is shown.
        QTest::newRow("reply without token") << "x"
                                             << QJsonObject{{"path", "/api/devices/claim"},
                                                            {"status", 200},
                                                            {"body", QJsonObject{{"email", "a"}}}}
                                             << "Sign-in failed";
        // The service's own detail is shown to the user unchanged.
        QTest::newRow("server error detail") << "x"
                                             << QJsonObject{{"path", "/api/devices/claim"},
                                                            {"status", 400},
                                                            {"detail", "Code expired"}}
                                             << "Code expired";
    }
    void failures() {
        QFETCH(QString, code);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, message);
        AppRig f(AppRig::served);
        if (!fault.isEmpty()) QVERIFY(f.service->fault(fault));
        f.state->setLinking(true);
        f.state->handle("tavelko-helper://link?code=" + code);
        QTRY_VERIFY(!f.state->linking());
        QCOMPARE(f.state->token(), std::nullopt);
        QVERIFY(f.state->message());
        if (!message.isEmpty()) QCOMPARE(*f.state->message(), message);
    }

    void onboardedSignInNotifiesAndUploadsQueued() {
        AppRig f(AppRig::served);
        // The sign-in notification depends on this flag; firstCodeIsClaimed() shows that none is
        // posted without it.
        f.defaults->setValue("onboarded", true);
        f.queue("Waiting");
        // Lets the state take note of the queued recording before the sign-in. A count still at 0
        // would satisfy the wait below at once.
        f.state->refreshPending();
        f.state->setLinking(true);
        f.state->handle("tavelko-helper://link?code=" + f.service->linkCode());
        // Nothing here asks for an upload: signing in alone has to set it off.
        QTRY_COMPARE(f.state->pendingCount(), 0);
        QCOMPARE(f.state->uploads().size(), 1);
        // The sign-in notice has to come before a notice about the upload.
        QCOMPARE(f.notifications->posted.first().title, QString("Signed in to Tavelko"));
        QCOMPARE(f.notifications->posted.first().body,
                 QString("I'll offer to record when a meeting starts. Notes come automatically."));
    }

    void signOutRevokesAndForgets() {
        AppRig f(AppRig::served);
        f.signIn();
        // Copied first, because signOut() clears the state's token and the service is asked about
        // it at the end.
        const QString token = *f.state->token();
        AppStateStage::setEmail(*f.state, "me@example.com");
        f.defaults->setValue("email", "me@example.com");
        f.state->signOut();
        // Checked without waiting: the state forgets the token at once, while the secret store and
        // the service follow later.
        QCOMPARE(f.state->token(), std::nullopt);
        QTRY_VERIFY(f.secrets->items().isEmpty());
        QCOMPARE(f.state->email(), QString());
        // The stored email is removed, not replaced by an empty string.
        QVERIFY(f.defaults->value("email").isUndefined());
        // The removal runs on its own; the service stops accepting the token.
        QTRY_COMPARE(f.service->request("GET", "/api/settings", {}, token).status, 401);
    }

    // Unlike signOut(), a disconnection by the service keeps the email and leaves a message
    // telling the user what happened.
    void signedOutByServerKeepsEmail() {
        AppRig f(AppRig::served);
        f.signIn();
        AppStateStage::setEmail(*f.state, "me@example.com");
        f.state->signedOutByServer();
        QCOMPARE(f.state->token(), std::nullopt);
        QCOMPARE(f.state->email(), QString("me@example.com"));
        QVERIFY(f.state->message()->startsWith("This computer was disconnected."));
    }
};

QTEST_GUILESS_MAIN(TestLinking)
#include "tst_linking.moc"
