// SPDX-License-Identifier: GPL-3.0-or-later
// Whole transfer passes from the real main window to the real receiving page
// (Werkzeug) on 127.0.0.1: what arrives, what is deleted, what is kept, and what
// the operator reads.
#include "DocumentBody.h"
#include "FileGate.h"
#include "FiledLog.h"
#include "InetControl.h"
#include "MiniHttpServer.h"
#include "ModalWatcher.h"
#include "Peers.h"
#include "ProgressPane.h"
#include "Recovery.h"
#include "SendRecord.h"
#include "Station.h"
#include "StationTest.h"
#include "StatusBox.h"
#include "TiffConversion.h"
#include "TransferDriver.h"
#include "UndeletableFiles.h"
#include "UniqueHandle.h"
#include "UploadRequest.h"
#include "frmDiag.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

QByteArray sha(const QByteArray& b)
{
    return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
}

const QString kRefusal = QStringLiteral("Error filing scan. Please try 'Force Transfer' in 10 minutes. If "
                                        "the problem continues, contact technical "
                                        "support.");

// A converter stand-in: a shell script put where the real one would be.
void installConverter(const QString& prog, const QByteArray& script)
{
    const QString path = prog + "/tiff2pdf";
    QFile::remove(path);
    TestSupport::writeFile(path, "#!/bin/sh\n" + script);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

const QByteArray kCopyConverter = "printf '%%PDF-1.4\\n%s\\n%%%%EOF\\n' \"$(cat \"$1\")\" > \"$2\"\n";

bool passEnded(frmMain& w)
{
    return !w.uploadInFlight() && w.statusText().startsWith("----Finished Processing Scans----");
}

// What the file list widget shows.
QStringList shownEntries(const frmMain& w)
{
    QStringList rows;
    const QAbstractItemModel* m = w.FileList->model();
    for (int r = 0; r < m->rowCount(); ++r)
        rows << m->index(r, 0).data().toString();
    return rows;
}

} // namespace

class TestTransfer : public StationTest
{
    Q_OBJECT
private slots:

    void folderGoesOutInListingOrder();
    void aPassNeedsNoWindow();
    void voiceRemembersWhatItSaid_data();
    void voiceRemembersWhatItSaid();
    void documentPutBackIsNotTakenForFiled();
    void refusalsHaltThePass_data();
    void refusalsHaltThePass();
    void receiverDownIsReported();
    void tiffIsConvertedAndSent();
    void failingConverterKeepsTheTiff_data();
    void failingConverterKeepsTheTiff();
    void hangingConverterIsStopped();
    void oddNamesReachTheConverterIntact();
    void proxyCredentialsGetThrough_data();
    void proxyCredentialsGetThrough();
    void unreadableAndGrowingFilesAreNotPosted();
    void nothingStartsWhileAReplyIsRead();
    void nothingStartsDuringTheConversionNotice();
    void replyDeletesTheFileThatWasSent();
    void recoveryDecides_data();
    void recoveryDecides();
    void documentRefusals_data();
    void documentRefusals();
    void refusalsBackOff_data();
    void refusalsBackOff();
    void refusedDocumentWaitsBetweenPasses();
    void refusalForItselfLetsTheOthersGo_data();
    void refusalForItselfLetsTheOthersGo();
    void leftoversAreSharedAndOutlastTheirFiles();
    void filedLogKeepsNoCredentials_data();
    void filedLogKeepsNoCredentials();
    void earlyAnswerFilesNothing();
    void bodyGoesAsItWasRead_data();
    void bodyGoesAsItWasRead();
    void outFileCopyGoesOnOrGivesWay();
};

void TestTransfer::filedLogKeepsNoCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("page");
    QTest::newRow("user and password") << "http://quill:feed@office/x.asp"
                                       << "http://office/x.asp";
    QTest::newRow("user alone, port and query") << "https://quill@office:8443/x.asp?a=1"
                                                << "https://office:8443/x.asp?a=1";
    QTest::newRow("an @ of the path is no user") << "http://office/a@b.asp"
                                                 << "http://office/a@b.asp";
    QTest::newRow("not an address: nothing before the last @") << "http://quill:feed@[office/x@y"
                                                               << "y";
}

void TestTransfer::filedLogKeepsNoCredentials()
{
    QFETCH(QString, url);
    QFETCH(QString, page);
    QCOMPARE(FiledLog::pageWithoutCredentials(url), page);
}

void TestTransfer::folderGoesOutInListingOrder()
{
    Station& s = *st;
    s.put("/a.pdf", "%PDF a");
    s.put("/b.txt", "hi");
    s.put("/empty.txt", "");
    s.put("/2024/c.pdf", QByteArray(5000, 'c'));
    s.put("/2024/x/d.png", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10));
    s.put("/e.jpg", "skip me");
    s.put("/noext", "skip me");
    s.put("/a.b.pdf", "skip me");
    s.put("/f.XTIF", "tiff as is");
    // A folder's files in byte order of their names, then its subfolders; the
    // skipped ones (e.jpg, noext, a.b.pdf) left out.
    const QStringList expectedOrder{"/a.pdf",  "/b.txt",      "/empty.txt",
                                    "/f.XTIF", "/2024/c.pdf", "/2024/x/d.png"};

    ReceiverOptions options;
    options.captureRawBodies = true;
    QVERIFY(startAll(options));
    QTRY_COMPARE(shownEntries(*w), w->fileListEntries());
    // What the progress pane shows while each document goes out (connected after
    // the window's own handlers, so it sees what they made of it).
    QStringList progressShown;
    connect(w->Inet1, &InetControl::sendProgress, w.get(), [&] {
        if (w->progress->isVisible() && !progressShown.contains(w->progress->text()->text()))
            progressShown << w->progress->text()->text();
    });
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    // At most every 100 ms: the first document going out at least, with the files after it.
    QVERIFY2(!progressShown.isEmpty() &&
                 progressShown.first() == "Sending\n" + expectedOrder.first() + "\n7 files left",
             qPrintable(progressShown.join('|')));
    QVERIFY(!w->progress->isVisible());
    // The widget catches up with the list once the changes pause: the skipped files.
    QTRY_COMPARE(shownEntries(*w), w->fileListEntries());
    QVERIFY(!w->fileListEntries().isEmpty());

    const QList<ReceivedUpload> got = receiver->records();
    QCOMPARE(got.size(), expectedOrder.size());
    QMap<QString, QByteArray> content = {{"/a.pdf", "%PDF a"},
                                         {"/b.txt", "hi"},
                                         {"/empty.txt", ""},
                                         {"/2024/c.pdf", QByteArray(5000, 'c')},
                                         {"/2024/x/d.png", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)},
                                         {"/f.XTIF", "tiff as is"}};
    QMap<QString, QByteArray> types = {
        {"/a.pdf", "application/pdf"},          {"/b.txt", "text/plain"},
        {"/empty.txt", "text/plain"},           {"/2024/c.pdf", "application/pdf"},
        {"/2024/x/d.png", "application/xtype"}, {"/f.XTIF", "application/tif"}};
    for (int i = 0; i < got.size(); ++i) {
        const QString entry = expectedOrder[i];
        QCOMPARE(got[i].filename, UploadRequest::wireFileName(entry));
        QVERIFY2(got[i].hasFile, qPrintable(got[i].error));
        QCOMPARE(got[i].sha256, sha(content[entry]));
        QCOMPARE(got[i].partContentType, QString::fromLatin1(types[entry]));
        QCOMPARE(got[i].requestContentType,
                 QStringLiteral("multipart/form-data; boundary=---------------------------7d023a2ea28"));
        QVERIFY2(!QFileInfo::exists(s.file(entry)), qPrintable(entry));
    }
    // The raw body is exactly what a browser would send for the form.
    const QList<QByteArray> raw = receiver->rawBodies();
    const int bIndex = int(expectedOrder.indexOf("/b.txt"));
    QCOMPARE(raw[bIndex], QByteArray("-----------------------------7d023a2ea28\r\n"
                                     "Content-Disposition: form-data; name=\"file\"; filename=\"\\b.txt\"\r\n"
                                     "Content-Type: text/plain\r\n\r\nhi\r\n"
                                     "-----------------------------7d023a2ea28--\r\n"));
    // out.txt keeps the last body and one more line break, privately, copied
    // once the page has answered.
    QTRY_COMPARE(TestSupport::readFile(frmMain::outFilePath()), raw.last() + "\r\n");
    struct stat fileInfo, dirInfo;
    QCOMPARE(::stat(QFile::encodeName(frmMain::outFilePath()).constData(), &fileInfo), 0);
    QCOMPARE(
        ::stat(QFile::encodeName(QFileInfo(frmMain::outFilePath()).absolutePath()).constData(), &dirInfo), 0);
    QCOMPARE(fileInfo.st_mode & 0777, 0600u);
    QCOMPARE(dirInfo.st_mode & 0777, 0700u);

    // Skipped files stay, and the operator was told about each.
    for (const char* kept : {"/e.jpg", "/noext", "/a.b.pdf"}) {
        QVERIFY(QFileInfo::exists(s.file(kept)));
        QVERIFY2(w->statusText().contains(QStringLiteral("Skipping %1... ").arg(kept)),
                 qPrintable(w->statusText()));
    }
    QVERIFY(w->statusText().contains("Subscript out of range\r\n------------------"));
    QVERIFY(w->statusText().contains(QStringLiteral("----%1 Pages Filed----").arg(expectedOrder.size())));
    QCOMPARE(w->pagesFiled, expectedOrder.size());
    QVERIFY(w->diagWindow->text().contains("\r\nFilename: /a.pdf"));
    QVERIFY(w->diagWindow->text().contains("\r\nAttempting upload"));
}

// What the pass says, collected without a window.
class PlainView : public TransferView
{
public:
    QStringList said; // newest first, as the status box shows it
    void addStatus(const QString& message) override { said.prepend(message); }
    void appendStatusLineBreak() override {}
    void log(const QString&) override {}
    void conversionDone() override {}
};

void TestTransfer::voiceRemembersWhatItSaid_data()
{
    // What happens after the pass says "a" once and puts "b" on top.
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("bNewest");
    QTest::addColumn<int>("aSaidAgain");
    QTest::newRow("nothing") << "" << true << 0;
    QTest::newRow("box written by another") << "written" << false << 0;
    QTest::newRow("box emptied") << "emptied" << false << 1;
    QTest::newRow("error block") << "error" << false << 0;
    QTest::newRow("line break") << "break" << false << 0;
    QTest::newRow("another once") << "once c" << false << 0;
    QTest::newRow("b once more") << "say b" << true << 0;
}

void TestTransfer::voiceRemembersWhatItSaid()
{
    QFETCH(QString, then);
    QFETCH(bool, bNewest);
    QFETCH(int, aSaidAgain);
    PlainView view;
    PassVoice voice(view);
    voice.sayOnce("a");
    voice.sayOnce("a");
    voice.say("b");
    if (then == "written")
        voice.boxWritten();
    else if (then == "emptied")
        voice.boxEmptied();
    else if (then == "error")
        voice.sayError("failed", "b");
    else if (then == "break")
        voice.appendLineBreak();
    else if (then == "once c")
        voice.sayOnce("c");
    else if (then == "say b")
        voice.say("b");
    QCOMPARE(voice.isNewest("b"), bNewest);
    voice.sayOnce("a");
    QCOMPARE(view.said.count("a"), 1 + aSaidAgain);
}

void TestTransfer::aPassNeedsNoWindow()
{
    QVERIFY2(receiver->start(st->inbox), qPrintable(receiver->errorString()));
    st->put("/a.pdf", "%PDF a");
    // A document that holds the body's usual boundary line must arrive whole.
    const QByteArray holdsBoundary =
        "first half\r\n--" + QByteArray(UploadRequest::Boundary) + "\r\nsecond half";
    st->put("/b.txt", holdsBoundary);
    st->put("/c.xyz", "kept");
    QDir().mkpath(st->tmp.path() + "/elsewhere");
    // A station stopped after the page filed /done.pdf and before it deleted it:
    // the record of the filing names it, and the next start deletes it. So is
    // /waiting.pdf, filed before it and still waiting for its record to reach the disk.
    st->put("/done.pdf", "%PDF filed already");
    st->put("/waiting.pdf", "%PDF filed first");
    SendRecord journal;
    QVERIFY(journal.setFolder(st->scans).ok());
    journal.beginSend(st->scans + "/waiting.pdf");
    QCOMPARE(FiledLog().append(FiledLog::rowFor("/waiting.pdf", "%PDF filed first", "http://page/x")).failure,
             QString());
    journal.sendFiled();
    journal.beginSend(st->scans + "/done.pdf");
    QCOMPARE(FiledLog().append(FiledLog::rowFor("/done.pdf", "%PDF filed already", "http://page/x")).failure,
             QString());
    // A station of this user on another folder filed one since, into the same record.
    QCOMPARE(
        FiledLog().append(FiledLog::rowFor("/theirs.pdf", "%PDF of another folder", "http://page/x")).failure,
        QString());
    TransferState state;
    PlainView view;
    InetControl inet;
    PassConfig config{receiver->url("/upload").toString(), st->scans, st->prog + "/tiff2pdf", {}, {}, {}};
    TransferDriver pass(state, view, inet, [&] { return config; });
    connect(&inet, &InetControl::StateChanged, &pass, &TransferDriver::stateChanged);
    pass.refreshFileList();
    QVERIFY(!QFileInfo::exists(st->scans + "/done.pdf") && !QFileInfo::exists(st->scans + "/waiting.pdf"));
    QCOMPARE(pass.recoveryNotes().size(), 2);
    for (const QString& note : pass.recoveryNotes())
        QVERIFY2(note.startsWith("Quillfeed stopped after the web page had filed "), qPrintable(note));
    QSignalSpy ended(&pass, &TransferDriver::passEnded);
    pass.processNextFile();
    // Setup points elsewhere while the pass runs: the pass ends where it began.
    config.readFromFolder = st->tmp.path() + "/elsewhere";
    QVERIFY(waitUntil([&] { return ended.count() == 1; }, 30000));
    QVERIFY(!pass.inFlight() && view.said.first().startsWith("----Finished Processing Scans----"));
    const auto report = ended.first().first().value<PassReport>();
    QCOMPARE(report.filed, 2);
    QVERIFY(report.stopped.isEmpty() && report.refused.isEmpty());

    // The request that found the usual boundary in the document was broken off
    // before the boundary went: the page had no whole request to file.
    QStringList names;
    for (const ReceivedUpload& r : receiver->records())
        names << (r.storedPath.isEmpty() ? QStringLiteral("not filed") : r.filename);
    QCOMPARE(names, (QStringList{"\\a.pdf", "not filed", "\\b.txt"}));
    QCOMPARE(receiver->records().last().sha256, sha(holdsBoundary));
    // Each filing recorded, as a spreadsheet reads it, without the page's credentials.
    const QList<QByteArray> rows = TestSupport::readFile(FiledLog::defaultPath()).split('\n');
    QCOMPARE(rows.first(), QByteArray("filed_at,file,bytes,sha256,page\r"));
    QVERIFY(rows.size() >= 4 && rows.last().isEmpty());
    const QByteArray page = receiver->url("/upload").toString().toUtf8();
    const QByteArray expected[] = {"/a.pdf,6," + sha("%PDF a") + ',' + page + '\r',
                                   "/b.txt," + QByteArray::number(holdsBoundary.size()) + ',' +
                                       sha(holdsBoundary) + ',' + page + '\r'};
    for (int i = 0; i < 2; ++i) {
        const QByteArray& row = rows[rows.size() - 3 + i];
        const qsizetype comma = row.indexOf(',');
        QCOMPARE(row.mid(comma + 1), expected[i]);
        QVERIFY2(QDateTime::fromString(QString::fromUtf8(row.left(comma)), Qt::ISODate).isValid() &&
                     (row.left(comma).endsWith('Z') || row.at(comma - 6) == '+' || row.at(comma - 6) == '-'),
                 row.constData());
    }
    QCOMPARE(state.pagesFiled, 2);
    QCOMPARE(QDir(st->scans).entryList(QDir::Files), QStringList{"c.xyz"});
    QVERIFY2(view.said.contains("Skipping /c.xyz... "), qPrintable(view.said.join('|')));

    // A row a full disk takes only in part is taken back, or the next would be
    // glued to it; the file size limit stands in for the full disk.
    const FiledLog log;
    const qint64 before = QFileInfo(log.path()).size();
    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const struct rlimit tight = {rlim_t(before + 40), saved.rlim_max};
    ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const QString why = log.append(FiledLog::rowFor("/cut.pdf", "%PDF 2", "http://page/x")).failure;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY(!why.isEmpty() && QFileInfo(log.path()).size() == before);
}

void TestTransfer::documentPutBackIsNotTakenForFiled()
{
    // Filed an hour ago, put back by the operator, and the station stopped while
    // it sent it again: the page may not have had it this time, so it stays.
    st->put("/again.pdf", "%PDF filed before");
    FiledLog::Row row = FiledLog::rowFor("/again.pdf", "%PDF filed before", "http://page/x");
    row.filedAt = row.filedAt.addSecs(-3600);
    QCOMPARE(FiledLog().append(row).failure, QString());
    SendRecord journal;
    QVERIFY(journal.setFolder(st->scans).ok());
    // A FIFO in the record's place is replaced, not every record lost for good.
    journal.beginSend(st->scans + "/other.pdf");
    // This folder's record: earlier tests leave theirs, emptied, beside it.
    struct stat folder;
    QVERIFY(::stat(QFile::encodeName(st->scans).constData(), &folder) == 0);
    const QString record =
        SendRecord::defaultFolder() +
        QStringLiteral("/sending-%1-%2.txt").arg(quint64(folder.st_dev)).arg(quint64(folder.st_ino));
    QVERIFY(QFileInfo(record).isFile());
    QVERIFY(QFile::remove(record) && ::mkfifo(QFile::encodeName(record), 0600) == 0);
    QVERIFY(journal.beginSend(st->scans + "/third.pdf").ok());
    // A hard link in its place is replaced too: the file it shares must stay as it was.
    const QString elsewhere = st->tmp.path() + "/elsewhere.txt";
    QVERIFY(TestSupport::writeFile(elsewhere, "not a record\n"));
    QVERIFY(QFile::remove(record) && ::link(QFile::encodeName(elsewhere), QFile::encodeName(record)) == 0);
    QVERIFY(journal.beginSend(st->scans + "/again.pdf").ok());
    QCOMPARE(TestSupport::readFile(elsewhere), QByteArray("not a record\n"));
    // A record that cannot be cleared is said: it still names the request, which
    // the next start then takes for interrupted. The size limit stands in for a
    // disk that refuses the write.
    struct rlimit saved;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const struct rlimit none = {0, saved.rlim_max};
    ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const Outcome uncleared = journal.endSend();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY(!uncleared.ok());
    QCOMPARE(uncleared.error, EFBIG);
    QCOMPARE(uncleared.what, record);
    TransferState state;
    PlainView view;
    InetControl inet;
    PassConfig config{"http://127.0.0.1:9/", st->scans, st->prog + "/tiff2pdf", {}, {}, {}};
    {
        TransferDriver pass(state, view, inet, [&] { return config; });
        pass.refreshFileList();
        QVERIFY(QFileInfo::exists(st->scans + "/again.pdf"));
        QVERIFY2(pass.recoveryNotes().value(0).startsWith("Quillfeed stopped while it was sending "),
                 qPrintable(pass.recoveryNotes().join('|')));
    }

    // Torn by a power cut, the record can no longer tell what was filed: the
    // next start says so. An emptied record with an older one's end behind it is no damage.
    for (const QByteArray& left : {QByteArray("%2Fa.pdf\t%2Fb.pdf\t0\n"), QByteArray("\n%2Fa.pdf\tffff\n")}) {
        QVERIFY(TestSupport::writeFile(record, left));
        TransferDriver next(state, view, inet, [&] { return config; });
        next.refreshFileList();
        QCOMPARE(next.recoveryNotes().join('|').contains("is damaged"), left.startsWith('%'));
    }
}

void TestTransfer::refusalsHaltThePass_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says"); // an HTML answer's words, said first
    QTest::newRow("ok") << QByteArray("ok") << 200 << QString();
    QTest::newRow("OK blank") << QByteArray("OK ") << 200 << QString();
    QTest::newRow("OK CRLF") << QByteArray("OK\r\n") << 200 << QString();
    QTest::newRow("empty") << QByteArray("") << 200 << QString();
    QTest::newRow("500 page") << QByteArray("<html>Server Error</html>") << 500 << "Server Error";
    // Only a success status files: an error page or a redirect that reads "OK" does not.
    QTest::newRow("OK on a 500") << QByteArray("OK") << 500 << QString();
    QTest::newRow("OK on a 404") << QByteArray("OK") << 404 << QString();
    QTest::newRow("OK on a 302") << QByteArray("OK") << 302 << QString();
    QTest::newRow("OK and a NUL") << QByteArray("OK\0", 3) << 200 << QString();
    // Waiting mends no login: the advice says what to check instead.
    QTest::newRow("login asked") << QByteArray("<h1>Login required</h1>") << 401 << "Login required";
}

void TestTransfer::refusalsHaltThePass()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QString, says);
    st->put("/a.pdf", "A");
    st->put("/b.pdf", "B");
    ReceiverOptions options;
    options.mode = ReceiverMode::reply(reply, status);
    QVERIFY(startAll(options));
    const QString first = w->fileListEntries().first();
    const QString second = w->fileListEntries().last();
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(receiver->waitForRecords(1));
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    QTest::qWait(200);
    QCOMPARE(receiver->records().size(), 1); // the pass stopped at the refused file
    QVERIFY(QFileInfo::exists(st->file(first)));
    // The refused file waits behind the other, also after the folder is listed again.
    QCOMPARE(w->fileListEntries(), (QStringList{second, first}));
    QCOMPARE(w->pagesFiled, 0);
    // The page's status (and, for a redirect, where it points) between its text and the refusal.
    const QString answer = "Not filed: the web page answered " + QString::number(status);
    const QString advice =
        status == 401
            ? QStringLiteral("The web page asks for a login, which Quillfeed does not give: check the "
                             "upload address in Setup with the page's administrator. Waiting will not "
                             "change the answer.")
            : kRefusal;
    const QString saysLine = says.isEmpty() ? QString() : "The web page says: " + says + "\r\n";
    const QString expectedTop = saysLine + advice + "\r\n-------\r\n" + answer;
    QVERIFY2(w->statusText().startsWith(expectedTop), qPrintable(w->statusText()));
    const QString line =
        w->statusText().section(QStringLiteral("\r\n"), says.isEmpty() ? 2 : 3, says.isEmpty() ? 2 : 3);
    QCOMPARE(line.contains("pointing to /moved-elsewhere"), status == 302);
    const QString rest = "\r\n" + QString::fromUtf8(reply) + "\r\nUploading " + first + "... ";
    QVERIFY2(w->statusText().mid(w->statusText().indexOf("\r\n", expectedTop.size())).startsWith(rest),
             qPrintable(w->statusText()));
    QVERIFY(w->diagWindow->text().contains("\r\nError while processing incoming data:  Inet Response: "));
    // The next pass begins with the other file.
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(receiver->waitForRecords(2));
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    QCOMPARE(receiver->records().last().filename, "\\" + second.mid(1));
}

void TestTransfer::receiverDownIsReported()
{
    st->put("/a.pdf", "A");
    QVERIFY(startAll());
    const QUrl page = receiver->url("/upload");
    receiver->stop();
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    // The operator's words first, the library's after them.
    QVERIFY2(w->statusText().startsWith(
                 QStringLiteral("Transfer failed: the web page at 127.0.0.1:%1 could not be reached: nothing "
                                "answers there (")
                     .arg(page.port())),
             qPrintable(w->statusText()));
    QVERIFY2(w->statusText().contains("); /a.pdf stays in the folder and goes again with the next pass.\r\n"),
             qPrintable(w->statusText()));
    QVERIFY(w->diagWindow->text().contains("\r\nError from Inet Control: "));
    QVERIFY(QFileInfo::exists(st->file("/a.pdf")));
    QCOMPARE(w->fileListEntries(), QStringList({"/a.pdf"}));
    // Someone is at the window in Manual mode: the desktop is not told.
    QTest::qWait(200);
    QVERIFY(desktop.shown.isEmpty());
}

void TestTransfer::tiffIsConvertedAndSent()
{
    installConverter(st->prog, kCopyConverter);
    st->put("/2024/p1.tif", "page one");
    // A p1.pdf that is still being written stays in the folder during the pass.
    TestSupport::writeFile(st->file("/p1.pdf"), "an older p1 that must survive");
    QVERIFY(startAll());
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    const QList<ReceivedUpload> got = receiver->records();
    QCOMPARE(got.size(), 1);
    // The existing p1.pdf is never overwritten: the conversion takes the next free name.
    QCOMPARE(got[0].filename, QStringLiteral("\\p1-2.pdf"));
    QCOMPARE(TestSupport::readFile(st->file("/p1.pdf")), QByteArray("an older p1 that must survive"));
    QVERIFY(!QFileInfo::exists(st->file("/2024/p1.tif")));
    QVERIFY(w->diagWindow->text().contains("\r\nNew filename:p1-2.pdf"));
    QVERIFY(w->diagWindow->text().contains("\r\nCommand: \""));
}

void TestTransfer::failingConverterKeepsTheTiff_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("pdfLeft"); // what stays under a.pdf; empty: nothing
    QTest::addColumn<QByteArray>("tiffLeft");
    QTest::addColumn<QString>("said");
    const QString failed = "Reading: " + QStringLiteral("%1/a.tif");
    QTest::newRow("exit 1") << QByteArray("echo broken >&2; exit 1\n") << QByteArray() << QByteArray("tiff")
                            << failed;
    QTest::newRow("exit 0, no output")
        << QByteArray("exit 0\n") << QByteArray() << QByteArray("tiff") << failed;
    QTest::newRow("partial output") << QByteArray("printf '%%PDF-1.4 half' > \"$2\"; exit 0\n")
                                    << QByteArray() << QByteArray("tiff") << failed;
    QTest::newRow("crash") << QByteArray("printf '%%PDF-1.4' > \"$2\"; kill -SEGV $$\n") << QByteArray()
                           << QByteArray("tiff") << failed;
    // Somebody's PDF took the output name meanwhile, so the converter refused: it is not ours to delete.
    QTest::newRow("output name taken meanwhile")
        << QByteArray("mv \"$(dirname \"$1\")/../someone.pdf\" \"$2\"; exit 1\n")
        << QByteArray("someone's PDF") << QByteArray("tiff") << failed;
    // Written there anew while the converter ran, which then refused: a clerk's
    // file created since is still not the converter's, which cleans up its own.
    QTest::newRow("output name written meanwhile")
        << QByteArray("printf \"clerk's PDF\" > \"$2\"; echo \"$2: it appeared\" >&2; exit 1\n")
        << QByteArray("clerk's PDF") << QByteArray("tiff") << failed;
    // A new TIFF saved over the one being converted: the new one stays, the PDF of whichever goes.
    QTest::newRow("TIFF saved over meanwhile")
        << QByteArray("printf newer > \"$1.new\"; mv \"$1.new\" \"$1\"; printf '%%PDF-1.4\\nno "
                      "pages\\n%%%%EOF\\n' > \"$2\"\n")
        << QByteArray() << QByteArray("newer")
        << QStringLiteral("Held back /a.tif: changed while it was converted");
    // A full disk is said once a pass, in the scan run's words, whatever the number of TIFFs it stops.
    QTest::newRow("disk full")
        << QByteArray("echo \"tiff2pdf: $2: writing failed: No space left on device\" >&2; exit 1\n")
        << QByteArray() << QByteArray("tiff") << QStringLiteral("The disk holding %1 is full: ");
}

void TestTransfer::failingConverterKeepsTheTiff()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, pdfLeft);
    QFETCH(QByteArray, tiffLeft);
    QFETCH(QString, said);
    installConverter(st->prog, script);
    QVERIFY(TestSupport::writeFile(st->file("/../someone.pdf"), "someone's PDF"));
    st->put("/a.tif", "tiff");
    st->put("/b.pdf", "B");
    const bool full = said.startsWith(QLatin1String("The disk"));
    if (full)
        st->put("/c.tif", "tiff");
    QVERIFY(startAll());
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    QCOMPARE(TestSupport::readFile(st->file("/a.tif")), tiffLeft);
    QCOMPARE(w->statusText().count(QLatin1String("The disk holding")), full ? 1 : 0);
    if (pdfLeft.isEmpty())
        QVERIFY(!QFileInfo::exists(st->file("/a.pdf")));
    else
        QCOMPARE(TestSupport::readFile(st->file("/a.pdf")), pdfLeft);
    // The pass went on with the next file.
    QCOMPARE(receiver->records().size(), 1);
    QCOMPARE(receiver->records()[0].filename, QStringLiteral("\\b.pdf"));
    QVERIFY2(w->statusText().contains(said.contains(u'%') ? said.arg(st->scans) : said),
             qPrintable(w->statusText()));
}

void TestTransfer::hangingConverterIsStopped()
{
    // Deaf to SIGTERM, so it is killed before it can remove its temporary.
    installConverter(st->prog, "trap '' TERM\nprintf '%%PDF-1.4 half' > \"$(dirname \"$2\")/.$(basename "
                               "\"$2\").AbC123.part\"\necho stuck >&2\nsleep 30\n");
    QVERIFY(st->put("/a.tif", "tiff"));
    QStringList logged;
    TiffConversion::Hooks hooks;
    hooks.log = [&](const QString& line) { logged << line; };
    hooks.inspect = [] { QFAIL("nothing to inspect"); };
    hooks.tiffKept = [](const FileStamp&, const QString&, const QString&) { QFAIL("no TIFF kept"); };
    FileGate::Expectation expected;
    expected.trusted = true;
    const TiffConversion::TimeLimit limit{std::chrono::milliseconds(300), std::chrono::milliseconds(0)};
    QElapsedTimer clock;
    clock.start();
    const TiffConversion::Result result =
        TiffConversion::convert({st->scans, "/a.tif", st->prog + "/tiff2pdf", expected, limit}, hooks);
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(int(result.outcome), int(TiffConversion::Result::Outcome::Failed));
    QVERIFY2(
        result.message.startsWith("The converter took too long and was stopped: more than 1 seconds for a "
                                  "TIFF of 4 bytes. It said: stuck"),
        qPrintable(result.message));
    QCOMPARE(TestSupport::readFile(st->file("/a.tif")), QByteArray("tiff"));
    QCOMPARE(QDir(st->scans).entryList(QDir::Files | QDir::Hidden), QStringList{"a.tif"});
    // The limit grows with the TIFF: every MiB begun.
    QCOMPARE(TiffConversion::TimeLimit().forSize((3 << 20) + 1), std::chrono::seconds(60 + 4 * 30));
}

void TestTransfer::oddNamesReachTheConverterIntact()
{
    installConverter(st->prog, kCopyConverter);
    const QString odd = QStringLiteral("/my \"scan\" $(touch pwned); `id` *.tif");
    st->put(odd, "odd page");
    QVERIFY(startAll());
    QDir::setCurrent(st->tmp.path());
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    QCOMPARE(receiver->records().size(), 1);
    QVERIFY(receiver->records()[0].hasFile);
    QCOMPARE(receiver->records()[0].size, QByteArray("%PDF-1.4\nodd page\n%%EOF\n").size());
    QVERIFY(!QFileInfo::exists(st->tmp.path() + "/pwned"));
    QVERIFY(!QFileInfo::exists(st->file(odd)));
}

void TestTransfer::proxyCredentialsGetThrough_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("10 characters") << "usr"
                                   << "passwd";
    QTest::newRow("11 characters") << "user"
                                   << "passwd";
}

void TestTransfer::proxyCredentialsGetThrough()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    TinyProxyPeer proxy;
    QVERIFY2(proxy.start(user, password), qPrintable(proxy.errorString()));
    QVERIFY(receiver->start(st->tmp.path() + "/inbox"));
    st->put("/a.pdf", "A");
    st->writeSettings(receiver->url("/upload").toString(), {proxy.address(), user, password});
    w = st->start();
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText() + proxy.logText()));
    QCOMPARE(receiver->records().size(), 1);
    QVERIFY(!receiver->records()[0].via.isEmpty());
    QVERIFY(!QFileInfo::exists(st->file("/a.pdf")));

    // Wrong credentials: the proxy refuses, the file stays.
    st->put("/b.pdf", "B");
    st->writeSettings(receiver->url("/upload").toString(), {proxy.address(), user, "wrong"});
    w->ApplySettings();
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    QTest::qWait(100);
    QCOMPARE(receiver->records().size(), 1);
    QVERIFY(QFileInfo::exists(st->file("/b.pdf")));
    // tinyproxy refuses a wrong password with 401, as a page would: the proxy is
    // named, its page said in words, and waiting, which mends no password, is not advised.
    const QString said = w->statusText();
    QVERIFY2(said.startsWith("The proxy says: 401 Unauthorized - "), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("Not filed: the proxy %1 refused the user name and password in "
                                          "Setup (401 Unauthorized); /b.pdf stays in the folder.")
                               .arg(proxy.address())),
             qPrintable(said));
    QVERIFY2(!said.contains("in 10 minutes"), qPrintable(said));
}

void TestTransfer::unreadableAndGrowingFilesAreNotPosted()
{
    // A name that cannot be read as a file (here a link to a folder) is reported and passed over.
    QDir().mkpath(st->tmp.path() + "/elsewhere");
    QVERIFY(QFile::link(st->tmp.path() + "/elsewhere", st->file("/a.pdf")));
    st->put("/c.pdf", "C");
    // A file that a writer keeps appending to.
    QFile growing(st->file("/b.pdf"));
    QVERIFY(growing.open(QIODevice::WriteOnly));
    growing.write("part one;");
    growing.flush();
    QTimer writer;
    int written = 1;
    connect(&writer, &QTimer::timeout, [&] {
        growing.write("more;");
        growing.flush();
        ++written;
    });
    writer.start(250);

    QVERIFY(startAll());
    for (int pass = 0; pass < 3; ++pass) {
        QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
        QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
        QVERIFY2(w->statusText().contains("Held back /b.pdf: "), qPrintable(w->statusText()));
        QTest::qWait(300);
    }
    QVERIFY2(w->statusText().contains("Left alone /a.pdf: it is a symbolic link"),
             qPrintable(w->statusText()));
    for (const ReceivedUpload& r : receiver->records())
        QVERIFY2(r.filename != "\\b.pdf" && r.filename != "\\a.pdf", qPrintable(r.filename));

    // The writer finishes; after a quiet moment the whole file goes.
    writer.stop();
    growing.close();
    const QByteArray whole = TestSupport::readFile(st->file("/b.pdf"));
    QTest::qWait(2100);
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    bool found = false;
    for (const ReceivedUpload& r : receiver->records()) {
        if (r.filename == "\\b.pdf") {
            QCOMPARE(r.sha256, sha(whole));
            found = true;
        }
    }
    QVERIFY(found);
}

void TestTransfer::nothingStartsWhileAReplyIsRead()
{
    st->put("/a.pdf", "A");
    st->put("/b.pdf", "B");
    ReceiverOptions options;
    options.mode = ReceiverMode::slow("OK", 100);
    QVERIFY(startAll(options));
    w->lblUnattended_Click();
    QTest::mouseClick(w->CmdStartTransfer[1], Qt::LeftButton);
    // Ticks and clicks while the first reply trickles in start nothing.
    QVERIFY(waitUntil([&] { return w->uploadInFlight(); }));
    QTest::qWait(120);
    w->Timer1_Timer();
    QVERIFY2(w->statusText().startsWith(
                 "----Still Executing----\r\nWait a minute or two and press 'Force Transfer' "
                 "to continue uploading.\r\n----"),
             qPrintable(w->statusText()));
    QVERIFY(w->statusText().section("\r\n", 2, 2).endsWith(" Pages Filed----"));
    QVERIFY2(waitUntil([&] { return passEnded(*w); }, 30000), qPrintable(w->statusText()));
    QStringList names;
    for (const ReceivedUpload& r : receiver->records())
        names << r.filename;
    names.sort();
    QCOMPARE(names, QStringList({"\\a.pdf", "\\b.pdf"}));
}

void TestTransfer::nothingStartsDuringTheConversionNotice()
{
    installConverter(st->prog, kCopyConverter);
    st->put("/a.tif", "A");
    QVERIFY(startAll());
    w->testMode = true;
    QStringList seen;
    QTimer answer;
    connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (!box || !box->isVisible())
                continue;
            seen << box->text();
            w->Timer1_Timer(); // a tick arrives while the notice is open
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(20);
    w->chkAutoRead->setChecked(true);
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return passEnded(*w); }), qPrintable(w->statusText()));
    QCOMPARE(seen,
             QStringList({"File was converted. Inspect the source and resulting files if needed. Click OK to "
                          "continue."}));
    QVERIFY(w->statusText().contains("----Still Executing----"));
    QCOMPARE(receiver->records().size(), 1);
    QVERIFY(w->diagWindow->isVisible());
}

void TestTransfer::replyDeletesTheFileThatWasSent()
{
    st->put("/a.pdf", "A");
    ReceiverOptions options;
    options.mode = ReceiverMode::slow("OK", 150);
    QVERIFY(startAll(options));
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return w->uploadInFlight(); }));
    // Setup points the window at another folder while the reply is on its way.
    const QString other = st->tmp.path() + "/other";
    TestSupport::writeFile(other + "/a.pdf", "never sent");
    st->writeSettings(receiver->url("/upload").toString(), {}, other);
    w->ApplySettings();
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    QVERIFY(!QFileInfo::exists(st->file("/a.pdf")));
    QVERIFY(QFileInfo::exists(other + "/a.pdf"));

    // The folder is moved away while the page files a document, an empty one
    // stands under its name for a pass, and it comes back: the document is
    // deleted then, not sent again.
    QVERIFY(QFile::remove(other + "/a.pdf"));
    TestSupport::writeFile(other + "/b.pdf", "filed while away");
    QTest::qWait(2100); // a file just written goes once it has been quiet a while
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY2(waitUntil([&] { return w->uploadInFlight(); }), qPrintable(w->statusText()));
    QVERIFY(QDir().rename(other, other + ".away"));
    QVERIFY(waitUntil([&] { return !w->uploadInFlight(); }));
    // Meanwhile an empty folder stands under its name for a pass.
    QVERIFY(QDir().mkdir(other));
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return passEnded(*w); }));
    QVERIFY(QDir().rmdir(other));
    QVERIFY(QDir().rename(other + ".away", other));
    QTest::mouseClick(w->CmdStartTransfer[0], Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !QFileInfo::exists(other + "/b.pdf"); }));
    QVERIFY2(
        w->statusText().contains(other + "/b.pdf was filed already; it is deleted now, and not sent again."),
        qPrintable(w->statusText()));
    const auto uploads = receiver->records();
    QCOMPARE(
        std::count_if(uploads.begin(), uploads.end(), [](const auto& r) { return r.filename == "\\b.pdf"; }),
        1);
}

// A folder for the recovery's decision: each file's bytes, and the TIFF a PDF names.
class FolderOnPaper : public Recovery::Folder
{
public:
    struct File
    {
        FileStamp stamp;
        QByteArray content;
        FileStamp madeOf;
    };
    QHash<QString, File> files;
    bool exists(const QString& path) const override { return files.contains(path); }
    std::optional<FileStamp> stampAt(const QString& path) const override
    {
        const auto f = files.constFind(path);
        return f == files.cend() ? std::nullopt : std::optional(f->stamp);
    }
    std::optional<QByteArray> sha256Of(const QString& path, qint64 bytes) const override
    {
        const auto f = files.constFind(path);
        if (f == files.cend() || f->content.size() != bytes)
            return std::nullopt;
        return FiledLog::sha256Hex(f->content);
    }
    bool madeFrom(const QString& pdf, const FileStamp& tiff) const override
    {
        return files.value(pdf).madeOf == tiff && tiff.size >= 0;
    }
};

void TestTransfer::documentRefusals_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ofTheDocument");
    for (int status : {413, 415, 422})
        QTest::addRow("%d", status) << status << true;
    for (int status : {200, 400, 403, 404, 407, 408, 429, 500, 503})
        QTest::addRow("%d", status) << status << false;
}

void TestTransfer::documentRefusals()
{
    QFETCH(int, status);
    QFETCH(bool, ofTheDocument);
    QCOMPARE(ExchangeJudge::refusesTheDocument(status), ofTheDocument);
}

void TestTransfer::refusalsBackOff_data()
{
    // The document is refused for itself that many times in a row, the last
    // at 0; then, afterMs later, is it still left waiting?
    QTest::addColumn<int>("refusals");
    QTest::addColumn<qint64>("afterMs");
    QTest::addColumn<QString>("change"); // "", "document", "address", "restart", "damaged record"
    QTest::addColumn<bool>("forced");
    QTest::addColumn<bool>("waits");
    const qint64 min = 60'000;
    QTest::newRow("within its first wait") << 1 << min - 1 << "" << false << true;
    QTest::newRow("first wait out") << 1 << min << "" << false << false;
    QTest::newRow("twice: two minutes") << 2 << 2 * min - 1 << "" << false << true;
    QTest::newRow("four times: eight minutes") << 4 << 8 * min - 1 << "" << false << true;
    QTest::newRow("ten times: at most an hour") << 10 << 60 * min << "" << false << false;
    QTest::newRow("ten times, within the hour") << 10 << 60 * min - 1 << "" << false << true;
    QTest::newRow("changed since") << 3 << qint64(1) << "document" << false << false;
    QTest::newRow("another address") << 3 << qint64(1) << "address" << false << false;
    QTest::newRow("forced") << 3 << RefusalQueue::ForcedAgainAfterMs << "" << true << false;
    QTest::newRow("forced again at once") << 3 << RefusalQueue::ForcedAgainAfterMs - 1 << "" << true << true;
    QTest::newRow("restart keeps the wait") << 3 << 4 * min - 1 << "restart" << false << true;
    QTest::newRow("damaged record: no waits") << 3 << qint64(1) << "damaged record" << false << false;
}

void TestTransfer::refusalsBackOff()
{
    QFETCH(int, refusals);
    QFETCH(qint64, afterMs);
    QFETCH(QString, change);
    QFETCH(bool, forced);
    QFETCH(bool, waits);
    QTemporaryDir dir;
    const QString record = dir.filePath("refused.txt");
    const QString page = "http://127.0.0.1/upload", otherPage = "http://127.0.0.1/other";
    const qint64 t0 = 1'700'000'000'000;
    const FileStamp doc{1, 10, 100, 5}, older{1, 11, 100, 5};
    auto queue = std::make_unique<RefusalQueue>();
    QVERIFY(queue->useRecord(record));
    // Another was refused before it: the one refused longest ago goes first.
    queue->refusedItself("/older.pdf", older, page, t0 - 1000);
    for (int i = refusals - 1; i >= 0; --i)
        queue->refusedItself("/doc.pdf", doc, page, t0 - i * RefusalQueue::waitAfter(refusals));
    if (change.endsWith("record")) {
        QVERIFY(TestSupport::writeFile(record, "quillfeed refused 1\n1 10 100 5 three 0 0 /doc.pdf x\n"));
    }
    if (change.startsWith("restart") || change.endsWith("record")) {
        queue = std::make_unique<RefusalQueue>();
        QCOMPARE(queue->useRecord(record), change == "restart");
    }
    FileStamp listed = doc;
    if (change == "document")
        listed.mtimeNs += 1;
    const QStringList order =
        queue->order({{"/doc.pdf", listed}, {"/older.pdf", older}, {"/new.pdf", {1, 12, 1, 1}}});
    const std::optional<qint64> until =
        queue->waitsUntil("/doc.pdf", change == "address" ? otherPage : page, t0 + afterMs, forced);
    QCOMPARE(bool(until), waits);
    if (until)
        QCOMPARE(*until, t0 + RefusalQueue::waitAfter(refusals));
    if (change == "document")
        QCOMPARE(order, (QStringList{"/doc.pdf", "/new.pdf", "/older.pdf"}));
    else if (change.endsWith("record"))
        QCOMPARE(order, (QStringList{"/doc.pdf", "/older.pdf", "/new.pdf"}));
    else
        QCOMPARE(order, (QStringList{"/new.pdf", "/older.pdf", "/doc.pdf"}));
}

void TestTransfer::refusedDocumentWaitsBetweenPasses()
{
    // The page refuses one document for itself, every time, and files the other.
    ReceiverOptions options;
    options.mode = ReceiverMode::ok();
    options.mode.refuse = QStringList{"\\big.pdf"};
    QVERIFY2(receiver->start(st->inbox, options), qPrintable(receiver->errorString()));
    st->put("/big.pdf", "%PDF too large for the page");
    TransferState state;
    PlainView view;
    InetControl inet;
    const PassConfig config{
        receiver->url("/upload").toString(), st->scans, st->prog + "/tiff2pdf", {}, {}, {}};
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::unique_ptr<TransferDriver> pass;
    std::unique_ptr<QSignalSpy> ended;
    const auto startStation = [&] {
        pass.reset(); // its folder's lock goes with it
        pass = std::make_unique<TransferDriver>(state, view, inet, [&] { return config; });
        connect(&inet, &InetControl::StateChanged, pass.get(), &TransferDriver::stateChanged);
        pass->setClock([&] { return now; });
        ended = std::make_unique<QSignalSpy>(pass.get(), &TransferDriver::passEnded);
    };
    const auto runPass = [&](qint64 atMs, bool forced) {
        now = atMs;
        const qsizetype before = ended->count();
        if (forced)
            pass->forceRefusedOnce();
        pass->refreshFileList();
        pass->processNextFile();
        return waitUntil([&] { return ended->count() > before; }, 30000)
                   ? ended->last().first().value<PassReport>()
                   : PassReport();
    };
    startStation();
    const qint64 t0 = now;
    PassReport report = runPass(t0, false);
    QCOMPARE(report.refused.size(), 1);
    QCOMPARE(report.refused.first().nextTryMs, t0 + 60'000);
    // A document that arrives meanwhile goes; the refused one waits.
    st->put("/later.pdf", "%PDF arrived later");
    report = runPass(t0 + 30'000, false);
    QCOMPARE(report.filed, 1);
    QCOMPARE(report.waiting.size(), 1);
    QCOMPARE(report.waiting.first().untilMs, t0 + 60'000);
    QCOMPARE(receiver->records().size(), 2);
    // Force Transfer sends it once, and its wait doubles; pressed again at once, it does not.
    report = runPass(t0 + 31'000, true);
    QCOMPARE(report.refused.size(), 1);
    QCOMPARE(report.refused.first().nextTryMs, t0 + 31'000 + 120'000);
    runPass(t0 + 32'000, true);
    QCOMPARE(receiver->records().size(), 3);
    // A restart keeps the wait.
    startStation();
    report = runPass(t0 + 33'000, false);
    QCOMPARE(report.waiting.size(), 1);
    QCOMPARE(report.waiting.first().untilMs, t0 + 31'000 + 120'000);
}

void TestTransfer::refusalForItselfLetsTheOthersGo_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ofTheDocument");
    for (int status : {413, 415, 422})
        QTest::addRow("%d", status) << status << true;
    for (int status : {400, 500})
        QTest::addRow("%d", status) << status << false;
}

void TestTransfer::refusalForItselfLetsTheOthersGo()
{
    QFETCH(int, status);
    QFETCH(bool, ofTheDocument);
    MiniHttpServer page;
    QVERIFY(page.listen());
    page.setDefault(MiniHttpServer::answer(200, "OK"));
    page.enqueue(MiniHttpServer::answer(status, "not this one"));
    st->put("/a.pdf", "%PDF refused");
    st->put("/b.pdf", "%PDF filed");
    TransferState state;
    PlainView view;
    InetControl inet;
    const PassConfig config{page.url("/upload"), st->scans, st->prog + "/tiff2pdf", {}, {}, {}};
    TransferDriver pass(state, view, inet, [&] { return config; });
    connect(&inet, &InetControl::StateChanged, &pass, &TransferDriver::stateChanged);
    const qint64 now = 1'700'000'000'000;
    pass.setClock([&] { return now; });
    QSignalSpy ended(&pass, &TransferDriver::passEnded);
    pass.refreshFileList();
    pass.processNextFile();
    QVERIFY(waitUntil([&] { return ended.count() == 1; }, 30000));
    const auto report = ended.first().first().value<PassReport>();
    QCOMPARE(report.refused.size(), 1);
    QCOMPARE(report.refused.first().entry, QStringLiteral("/a.pdf"));
    // Refused for itself, it waits and the next goes; otherwise the pass stops there.
    QCOMPARE(report.refused.first().nextTryMs, ofTheDocument ? now + 60'000 : 0);
    QCOMPARE(report.stoppedOnRefusal, !ofTheDocument);
    QCOMPARE(report.filed, ofTheDocument ? 1 : 0);
    QVERIFY(QFileInfo::exists(st->file("/a.pdf")));
    QCOMPARE(QFileInfo::exists(st->file("/b.pdf")), !ofTheDocument);
}

void TestTransfer::recoveryDecides_data()
{
    // The send record: the file in flight, the files filed and waiting, and
    // whether it was damaged; "name=content" rows of filed.csv (made "@seconds"
    // ago, 0 unless said) and files of the folder ("name=content", or
    // "pdf<tiff" for a PDF made of that TIFF). What is decided, in order.
    QTest::addColumn<QString>("sending");
    QTest::addColumn<QStringList>("filed");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("decided");
    const QString none;
    QTest::newRow("nothing was under way")
        << none << QStringList() << false << QStringList() << QStringList() << QStringList();
    QTest::newRow("damaged record") << none << QStringList() << true << QStringList()
                                    << QStringList{"/a.pdf=A"} << QStringList{"say damaged"};
    QTest::newRow("filed, recorded, still there")
        << none << QStringList{"/a.pdf"} << false << QStringList{"/a.pdf=A@900"} << QStringList{"/a.pdf=A"}
        << QStringList{"delete /a.pdf"};
    QTest::newRow("filed, changed since") << none << QStringList{"/a.pdf"} << false << QStringList{"/a.pdf=A"}
                                          << QStringList{"/a.pdf=B"} << QStringList{"say unmatched /a.pdf"};
    QTest::newRow("filed, gone") << none << QStringList{"/a.pdf"} << false << QStringList{"/a.pdf=A"}
                                 << QStringList() << QStringList();
    QTest::newRow("in flight, filed since, another station's row after it")
        << "/b.pdf" << QStringList() << false << QStringList{"/b.pdf=B", "/theirs.pdf=T"}
        << QStringList{"/b.pdf=B"} << QStringList{"delete /b.pdf"};
    QTest::newRow("in flight, its bytes filed before and put back")
        << "/b.pdf" << QStringList() << false << QStringList{"/b.pdf=B@3600"} << QStringList{"/b.pdf=B"}
        << QStringList{"say in flight, still there /b.pdf"};
    QTest::newRow("in flight, gone") << "/b.pdf" << QStringList() << false << QStringList() << QStringList()
                                     << QStringList{"say in flight, gone /b.pdf"};
    QTest::newRow("filed and in flight, a row of a file in a subfolder")
        << "/b.pdf" << QStringList{"/a.pdf"} << true << QStringList{"/a.pdf=A", "/x/b.pdf=B"}
        << QStringList{"/a.pdf=A", "/b.pdf=B"}
        << QStringList{"say damaged", "delete /a.pdf", "say in flight, still there /b.pdf"};
    QTest::newRow("converted pair") << none << QStringList() << false << QStringList()
                                    << QStringList{"/2024/scan.tif=T", "/scan-2.pdf</2024/scan.tif"}
                                    << QStringList{"delete /2024/scan.tif"};
    QTest::newRow("PDF of another TIFF")
        << none << QStringList() << false << QStringList()
        << QStringList{"/scan.tif=T", "/scan.pdf</other.tif"} << QStringList();
}

void TestTransfer::recoveryDecides()
{
    QFETCH(QString, sending);
    QFETCH(QStringList, filed);
    QFETCH(bool, damaged);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, files);
    QFETCH(QStringList, decided);
    const QString folder = QStringLiteral("/scans");
    const QDateTime now = QDateTime::currentDateTime();
    FolderOnPaper disk;
    std::vector<ListedFile> listed;
    quint64 inode = 0;
    for (const QString& f : files) {
        const QString made = f.section(u'<', 1);
        const QString name = made.isEmpty() ? f.section(u'=', 0, 0) : f.section(u'<', 0, 0);
        const QByteArray content = f.section(u'=', 1).toUtf8();
        FolderOnPaper::File file{{1, ++inode, content.size(), 7}, content, {}};
        if (!made.isEmpty())
            file.madeOf = disk.files.value(folder + made).stamp;
        disk.files.insert(folder + name, file);
        listed.push_back({name, file.stamp});
    }
    QList<FiledLog::Row> filedRows;
    for (const QString& r : rows) {
        const QByteArray content = r.section(u'=', 1).section(u'@', 0, 0).toUtf8();
        FiledLog::Row row = FiledLog::rowFor(r.section(u'=', 0, 0), content, "http://page/x");
        row.filedAt = now.addSecs(-r.section(u'@', 1).toInt());
        filedRows << row;
    }
    SendRecord::Interrupted stopped;
    stopped.sending = sending.isEmpty() ? QString() : folder + sending;
    for (const QString& f : filed)
        stopped.filed << folder + f;
    stopped.recorded = now.addSecs(-60);
    stopped.damaged = damaged;
    Recovery::Plan plan = Recovery::afterStop(stopped, filedRows, folder, disk);
    for (Recovery::Step& step : Recovery::convertedPairs(listed, folder, disk))
        plan.push_back(std::move(step));

    QStringList seen;
    // Which note, and the file it names (the word at word, in the folder).
    const auto kind = [&](const QString& note) {
        const auto named = [&](const char* what, int word) {
            return what + note.section(u' ', word, word).chopped(1).mid(folder.size());
        };
        return note.contains("is damaged")                      ? QStringLiteral("damaged")
               : note.contains("no record of the filing")       ? named("unmatched ", 8)
               : note.contains("It is still in the folder")     ? named("in flight, still there ", 6)
               : note.contains("It is no longer in the folder") ? named("in flight, gone ", 6)
                                                                : note;
    };
    for (const Recovery::Step& step : plan)
        seen << (step.deletion ? "delete " + step.deletion->path.mid(folder.size())
                               : "say " + kind(step.note));
    QCOMPARE(seen, decided);
}

// The store of files done with: two stations of one account write it in turn,
// and records of files gone from the folder stay (it may come back) until they
// come to a megabyte; those of files still standing, or of another folder, stay.
void TestTransfer::leftoversAreSharedAndOutlastTheirFiles()
{
    QTemporaryDir dir;
    const QString store = dir.filePath("undeletable.txt");
    const auto stamp = [](quint64 inode) { return FileStamp{7, inode, 100, 5}; };
    UndeletableFiles a(store), b(store);
    QVERIFY(b.isEmpty()); // read before the other station's record is written
    QVERIFY(a.add(UndeletableFiles::Kind::Filed, stamp(1), "/scansA/standing.pdf").ok());
    QVERIFY(b.add(UndeletableFiles::Kind::Filed, stamp(2), "/scansB/b.pdf").ok());
    const QString longName = "/scansA/" + QString(64 * 1024, u'g') + ".pdf";
    for (quint64 i = 1000; i < 1020; ++i) {
        QVERIFY(a.add(UndeletableFiles::Kind::Filed, stamp(i), longName).ok());
        a.keepOnly("/scansA", {stamp(1)});
    }
    UndeletableFiles after(store);
    QVERIFY(after.find(stamp(1)) && after.find(stamp(2)) && after.find(stamp(1015)));
    QVERIFY(!after.find(stamp(1000)));
    // A station that holds the store's folder for good (it is also its read-from
    // folder) delays a change for a moment, not for ever.
    const UniqueFd held(
        ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(held.get() >= 0 && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(after.add(UndeletableFiles::Kind::Converted, stamp(3), "/scansA/held.tif").ok());
    QVERIFY2(waited.elapsed() >= 900 && waited.elapsed() < 5000,
             qPrintable(QString::number(waited.elapsed())));
    QVERIFY(UndeletableFiles(store).find(stamp(3)));

    // A store that could not be written (its folder's place taken by a file, as
    // a full disk would) is written at the next chance, not only at the next add.
    const QString blocked = dir.filePath("blocked");
    QVERIFY(TestSupport::writeFile(blocked, "not a folder"));
    UndeletableFiles late(blocked + "/undeletable.txt");
    QVERIFY(!late.add(UndeletableFiles::Kind::Filed, stamp(4), "/scansA/late.pdf").ok());
    QVERIFY(!late.storeWhatWaits());
    QVERIFY(QFile::remove(blocked));
    QVERIFY(late.storeWhatWaits());
    QVERIFY(UndeletableFiles(blocked + "/undeletable.txt").find(stamp(4)));
}

// A page that answers "OK" as soon as it has the headers and reads no more:
// nothing is filed, and without waiting for the time-out; the document's next
// send says that the page may have it.
void TestTransfer::earlyAnswerFilesNothing()
{
    QTcpServer page;
    QVERIFY(page.listen(QHostAddress::LocalHost, 0));
    connect(&page, &QTcpServer::newConnection, this, [&page] {
        while (QTcpSocket* s = page.nextPendingConnection()) {
            s->setParent(&page);
            connect(s, &QTcpSocket::readyRead, s, [s] {
                s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
                s->setReadBufferSize(1);
                s->disconnect(s, &QTcpSocket::readyRead, nullptr, nullptr);
            });
        }
    });
    QVERIFY(st->put("/big.pdf", QByteArray(16 * 1024 * 1024, 'b')));
    TransferState state;
    PlainView view;
    InetControl inet;
    inet.setRequestTimeoutMs(20000);
    PassConfig config{
        QStringLiteral("http://127.0.0.1:%1/page").arg(page.serverPort()), st->scans, {}, {}, {}, {}};
    TransferDriver pass(state, view, inet, [&] { return config; });
    connect(&inet, &InetControl::StateChanged, &pass, &TransferDriver::stateChanged);
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    pass.setClock([&] { return now; });
    QSignalSpy ended(&pass, &TransferDriver::passEnded);
    for (int run = 1; run <= 2; ++run) {
        QElapsedTimer took;
        took.start();
        pass.refreshFileList();
        pass.processNextFile();
        QVERIFY(waitUntil([&] { return ended.count() == run; }, 15000));
        QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
        const auto report = ended.last().first().value<PassReport>();
        QCOMPARE(report.filed, 0);
        // It waits, as a refused document does, rather than head every pass.
        QCOMPARE(report.refused.size(), 1);
        QVERIFY(report.refused.first().nextTryMs >= now + 60000);
        QVERIFY(QFileInfo::exists(st->file("/big.pdf")));
        QVERIFY2(view.said.join('\n').contains(
                     "Not filed: the web page answered \"200 OK\" before it had the whole of /big.pdf"),
                 qPrintable(view.said.join('\n')));
        // The operator asks for it again.
        now += 11000;
        pass.forceRefusedOnce();
    }
    QVERIFY(
        view.said.contains("/big.pdf goes again; the web page answered it before it had it whole, and may "
                           "already have it."));
}

void TestTransfer::bodyGoesAsItWasRead_data()
{
    QTest::addColumn<qint64>("boundaryAt");    // where the content holds the usual boundary; -1: nowhere
    QTest::addColumn<QByteArray>("meanwhile"); // what a writer does once the file is open
    QTest::addColumn<int>("stop");
    const int none = int(DocumentBody::Stop::None);
    const qint64 piece = DocumentBody::MaxPiece;
    QTest::newRow("untouched") << qint64(-1) << QByteArray() << none;
    QTest::newRow("saved again once it went") << qint64(-1) << QByteArray("after") << none;
    QTest::newRow("boundary within a piece")
        << piece + 100 << QByteArray() << int(DocumentBody::Stop::HeldBoundary);
    QTest::newRow("boundary across two pieces")
        << piece - 10 << QByteArray() << int(DocumentBody::Stop::HeldBoundary);
    QTest::newRow("saved again, same size")
        << qint64(-1) << QByteArray("touch") << int(DocumentBody::Stop::Changed);
    QTest::newRow("still open for writing")
        << qint64(-1) << QByteArray("open") << int(DocumentBody::Stop::Changed);
}

// The body goes from the file in pieces: the bytes on the wire are the file's,
// once, around the usual boundary; the request never becomes whole around a
// boundary the document holds, or around a file that changed under it. out.txt,
// copied from the file afterwards, holds what went, or says it may not.
void TestTransfer::bodyGoesAsItWasRead()
{
    QFETCH(qint64, boundaryAt);
    QFETCH(QByteArray, meanwhile);
    QFETCH(int, stop);
    QByteArray content(3 * DocumentBody::MaxPiece + 7, 'c');
    if (boundaryAt >= 0)
        content.replace(boundaryAt, qsizetype(sizeof UploadRequest::Boundary) - 1, UploadRequest::Boundary);
    const QString path = st->file("/doc.pdf");
    st->put("/doc.pdf", content);
    FileGate::Opened opened = FileGate::openChecked(path, {{}, true});
    QCOMPARE(int(opened.result.verdict), int(FileGate::Verdict::Ready));
    QFile writer(path);
    const timespec saved[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    if (meanwhile == "touch")
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), saved, 0), 0);
    else if (meanwhile == "open")
        QVERIFY(writer.open(QIODevice::ReadWrite));
    const QByteArray head = UploadRequest::bodyPrefix("/doc.pdf", "application/pdf");
    DocumentBody body(std::move(opened.fd), opened.st, head, UploadRequest::Boundary,
                      UploadRequest::bodySuffix());
    QByteArray sent;
    // Saved over while it went, the body is read in one go up to its tail, so
    // that all of the content has gone when the tail's check stops it.
    QByteArray piece(meanwhile == "touch" ? head.size() + content.size() : 256 * 1024, '\0');
    qint64 n;
    int reads = 0;
    while ((n = body.read(piece.data(), piece.size())) > 0) {
        sent += piece.first(n);
        ++reads;
    }
    QCOMPARE(int(body.stopped()), stop);
    // Every read fills what the connection asks for, across head, content and
    // tail: a proxy that answers after the headers and hangs up must find the
    // body gone in as few writes as can be.
    if (stop == int(DocumentBody::Stop::None))
        QCOMPARE(reads, int((sent.size() + piece.size() - 1) / piece.size()));
    // Filed, the document is deleted before its copy is made.
    QVERIFY(QFile::remove(path));
    QTemporaryDir data;
    OutFile out(data.filePath("out.txt"));
    QVERIFY(TestSupport::writeFile(out.path(),
                                   QByteArray(4 * DocumentBody::MaxPiece, 'x'))); // a longer body before
    QStringList failures;
    {
        OutFile::Body went = body.close();
        if (meanwhile == "after")
            QCOMPARE(::futimens(went.from.get(), saved), 0);
        QVERIFY(out.copyLater(std::move(went), [&](const QString& why) { failures << why; }).ok());
    }
    out.settle();
    if (stop == int(DocumentBody::Stop::None)) {
        QCOMPARE(n, 0);
        QCOMPARE(sent, head + content + UploadRequest::bodySuffix());
        QCOMPARE(body.sha256Hex(), sha(content));
        QCOMPARE(TestSupport::readFile(out.path()), sent + "\r\n");
        QCOMPARE(failures.size(), meanwhile == "after" ? 1 : 0);
        return;
    }
    QCOMPARE(n, -1);
    QVERIFY(!sent.endsWith(UploadRequest::bodySuffix()));
    QVERIFY(!sent.mid(head.size()).contains(UploadRequest::Boundary));
    QCOMPARE(TestSupport::readFile(out.path()), sent);
    // Saved over while it went, the copy made afterwards is not what went.
    QCOMPARE(failures.size(), meanwhile == "touch" ? 1 : 0);
}

// The copy of a big body goes on when the next request sends nothing (the page
// out of reach), and one that fails gives back the room it took.
void TestTransfer::outFileCopyGoesOnOrGivesWay()
{
    QTemporaryDir data;
    OutFile out(data.filePath("out.txt"));
    const QString path = data.filePath("big.pdf");
    const QByteArray content(16 * OutFile::Chunk, 'b');
    QVERIFY(TestSupport::writeFile(path, content));
    const auto bodyOf = [](const QString& file, int flags) {
        OutFile::Body body;
        body.from = UniqueFd(::open(QFile::encodeName(file).constData(), flags));
        ::fstat(body.from.get(), &body.st);
        body.head = "head\r\n";
        body.content = body.st.st_size;
        body.tail = "\r\ntail";
        return body;
    };
    QStringList failures;
    const auto failed = [&](const QString& why) { failures << why; };
    QVERIFY(out.copyLater(bodyOf(path, O_RDONLY), failed).ok());
    QVERIFY(out.copyLater(OutFile::Body(), failed).ok());
    out.settle();
    QCOMPARE(TestSupport::readFile(out.path()), "head\r\n" + content + "\r\ntail\r\n");
    // A file it cannot read again: the copy fails, and out.txt is emptied.
    QVERIFY(out.copyLater(bodyOf(path, O_WRONLY), failed).ok());
    out.settle();
    QCOMPARE(failures.size(), 1);
    QCOMPARE(QFileInfo(out.path()).size(), 0);
    // Given up (the next request's body went), a copy stops where it is.
    QVERIFY(out.copyLater(bodyOf(path, O_RDONLY), failed).ok());
    out.cancel();
    QVERIFY(QFileInfo(out.path()).size() < content.size());
    QCOMPARE(failures.size(), 1);
}

QTEST_MAIN(TestTransfer)
#include "tst_transfer.moc"
