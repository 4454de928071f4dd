/*
 * Runs the service as a child process for tests, talks to it over HTTP and through its command
 * line, and supplies sample PDFs and checks made with outside tools. A ServiceProcess settles its
 * store in the constructor: a data folder, plus a PostgreSQL database when the environment asks
 * for one. start() launches the program and reads the port from its first line of output; client()
 * then connects there. runCommand() works on the same store in a process of its own. Helpers such
 * as storedPdf() and runTool() report a failure as an empty value.
 */
#include "servicefixture.h"

#include "postgresserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kRequestTimeoutSeconds = 30;

QByteArray written(QPDFWriter &writer)
{
    // The output must be set before write(). The bytes are copied into the QByteArray because the
    // buffer goes away on return.
    writer.setOutputMemory();
    writer.write();
    const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char *>(buffer->getBuffer()),
                      qsizetype(buffer->getSize()));
}

} // namespace

ServiceProcess::ServiceProcess() : dataPath(data.path())
{
    // A constructor cannot return a failure, so the reason is kept in `error` and the empty
    // `database` makes launch() refuse.
    if (qgetenv("CORVANE_TEST_STORE") == "postgresql") {
        PostgresServer &server = PostgresServer::forTests();
        database = server.newDatabase();
        if (database.isEmpty())
            error = QStringLiteral("no PostgreSQL database: ") + server.lastError();
    }
    configureProcess();
}

// Makes no database of its own: it takes the other's folder and URL, so that two processes work on
// one store.
ServiceProcess::ServiceProcess(SameStoreAs same)
    : dataPath(same.other.dataPath), database(same.other.database)
{
    configureProcess();
}

void ServiceProcess::configureProcess()
{
    process.setProgram(QStringLiteral(CORVANE_SERVICE_EXECUTABLE));
    // A file, not a pipe: a pipe that nobody reads while a test waits would fill and stall the
    // service on its next log line.
    process.setStandardErrorFile(logPath(), QIODevice::Append);
    // A test that crashes runs no destructor; its service must not outlive it all the same.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

ServiceProcess::~ServiceProcess()
{
    if (process.state() != QProcess::NotRunning)
        kill();
}

// Shared by launch() and runCommand(), so that a command acts on the same data as the running
// service.
QStringList ServiceProcess::storeArguments() const
{
    QStringList arguments{"--data", serviceDataDir()};
    if (!database.isEmpty())
        arguments << "--database" << database;
    return arguments;
}

// The contents of the store's files run together, hidden ones included, for searching and not for
// comparing, as the order of the files is not fixed. With PostgreSQL the checkpoint comes first,
// since committed rows may otherwise be missing from the table files. The result is empty when
// that fails.
QByteArray ServiceProcess::storedBytes() const
{
    QStringList folders{dataPath};
    if (!database.isEmpty()) {
        PostgresServer &server = PostgresServer::forTests();
        if (!server.checkpoint())
            return {};
        folders.append(server.clusterDir());
    }
    QByteArray stored;
    for (const QString &folder : folders) {
        QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext())
            stored += readFile(files.next());
    }
    return stored;
}

bool ServiceProcess::start(const QStringList &extraArguments)
{
    return launch(extraArguments) && waitUntilListening();
}

bool ServiceProcess::launch(const QStringList &extraArguments)
{
    // No database could be made for it: the constructor said why.
    if (qgetenv("CORVANE_TEST_STORE") == "postgresql" && database.isEmpty())
        return false;
    // Port 0 lets the system choose a free port, so services can run side by side;
    // waitUntilListening() learns which one it was.
    QStringList arguments = storeArguments() + QStringList{"--listen", "127.0.0.1:0"};
    // The same behaviour as on SQLite, where a replaced file goes at once: the grace period that
    // instances sharing a folder keep has tests of its own.
    if (qgetenv("CORVANE_TEST_STORE") == "postgresql")
        arguments << "--file-grace-minutes"
                  << "0";
    process.setArguments(arguments + extraArguments);
    process.start();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        error = process.errorString();
        return false;
    }
    return true;
}

bool ServiceProcess::waitUntilListening()
{
    // Output may arrive in pieces, so this waits for a whole line and not just for some bytes. The
    // wait also fails when the service exits early, and its log then becomes the error.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(kStartTimeoutMs)) {
            error = QString::fromLocal8Bit(log());
            return false;
        }
    }
    const QByteArray line = process.readLine().trimmed();
    const QByteArray prefix = "listening on http://127.0.0.1:";
    bool ok = false;
    listeningPort = line.startsWith(prefix) ? line.mid(prefix.size()).toInt(&ok) : 0;
    if (!ok)
        error = QStringLiteral("unexpected first line: ") + QString::fromUtf8(line);
    return ok;
}

// True only for a shutdown in which the service ended by itself with exit code 0. After a timeout
// it is still running, and the destructor kills it.
bool ServiceProcess::stop()
{
    process.terminate();
    const bool finished = process.waitForFinished(kStartTimeoutMs);
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void ServiceProcess::kill()
{
    process.kill();
    // Waits so that the process has gone before a test reopens its store or the folder is removed.
    process.waitForFinished(kStartTimeoutMs);
}

std::optional<QByteArray> ServiceProcess::runCommand(const QStringList &arguments,
                                                     const QByteArray &input) const
{
    QProcess command;
    // Errors of the command go to the same log as those of the service, which leaves standard
    // output for its result.
    command.setStandardErrorFile(logPath(), QIODevice::Append);
    command.start(QStringLiteral(CORVANE_SERVICE_EXECUTABLE), storeArguments() + arguments);
    command.write(input);
    // Ends the input once the written bytes have been passed on; a command that reads to the end
    // of its input would otherwise wait until the timeout.
    command.closeWriteChannel();
    if (!command.waitForFinished(kStartTimeoutMs) || command.exitStatus() != QProcess::NormalExit ||
        command.exitCode() != 0)
        return std::nullopt;
    return command.readAllStandardOutput();
}

// The password goes in by standard input, ended by a line break, and so does not appear among the
// arguments in a process list.
bool ServiceProcess::addUser(const QString &email, const QString &name, const QByteArray &password,
                             const QStringList &extraArguments)
{
    return runCommand(QStringList{"user", "add", "--email", email, "--name", name} + extraArguments,
                      password + '\n')
        .has_value();
}

QByteArray ServiceProcess::signIn(const QString &email, const QByteArray &password)
{
    const QJsonObject body{{"email", email}, {"password", QString::fromUtf8(password)}};
    const httplib::Result reply = client()->Post(
        "/api/auth/native-login", QJsonDocument(body).toJson().toStdString(), "application/json");
    if (statusOf(reply) != 200)
        return {};
    return jsonOf(reply).value("token").toString().toLatin1();
}

QByteArray ServiceProcess::newSignedInUser(const QString &email)
{
    // Derived from the address, so that a test can rebuild it to sign in again.
    const QByteArray password = "password-of-" + email.toUtf8();
    if (!addUser(email, QStringLiteral("Test User"), password))
        return {};
    return signIn(email, password);
}

std::unique_ptr<httplib::Client> ServiceProcess::client() const
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", listeningPort);
    client->set_read_timeout(kRequestTimeoutSeconds);
    client->set_write_timeout(kRequestTimeoutSeconds);
    // Turns off Nagle's algorithm, which can hold back a small write until an earlier one is
    // acknowledged and so distort measured times.
    client->set_tcp_nodelay(true);
    return client;
}

namespace {

double processCpuSeconds(qint64 pid)
{
    // Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses: user and system
    // time in clock ticks.
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // ')' and the space behind it. Field 3 is then at index 0, which puts fields 14 and 15 at 11
    // and 12.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // The file reads as empty once the process has gone, and its time then counts as 0.
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
}

} // namespace

// Adds up the service and its direct children that are alive now. The time of a worker that has
// ended drops out, so a later reading can be lower than an earlier one.
double ServiceProcess::cpuSeconds() const
{
    double seconds = processCpuSeconds(process.processId());
    for (qint64 worker : childrenOf(process.processId()))
        seconds += processCpuSeconds(worker);
    return seconds;
}

QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // Linux lists children under the thread that created them, so the lists of all the threads
    // have to be joined.
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray listed = readFile(tasks + '/' + task + QLatin1String("/children"));
        for (const QByteArray &child : listed.split(' ')) {
            if (!child.trimmed().isEmpty())
                children.append(child.trimmed().toLongLong());
        }
    }
    return children;
}

QString serviceExecutable()
{
    // A benchmark may measure another build of the service, to compare it with this one.
    const QString other = qEnvironmentVariable("CORVANE_SERVICE_PROGRAM");
    return other.isEmpty() ? QStringLiteral(CORVANE_SERVICE_EXECUTABLE) : other;
}

qint64 ServiceProcess::peakMemory() const
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(process.processId()));
    for (const QByteArray &line : status.split('\n')) {
        // The line reads like "VmHWM:   12345 kB". Dropping six characters and trimming leaves
        // "12345 kB", and the first word times 1024 gives 12641280 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    // Tells a process that has gone, or a status without the line, from a real measurement.
    return -1;
}

bool ServiceProcess::resetPeakMemory() const
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(process.processId()));
    // Writing 5 sets the peak back to the memory in use now, so peakMemory() afterwards covers
    // only what followed.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QByteArray ServiceProcess::log() const
{
    return readFile(logPath());
}

httplib::Headers bearer(const QByteArray &token)
{
    return {{"Authorization", "Bearer " + token.toStdString()}};
}

QJsonObject jsonOf(const httplib::Result &result)
{
    // There is no response to read when the connection failed. A body that is not a JSON object
    // also gives an empty object.
    if (!result)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
}

int statusOf(const httplib::Result &result)
{
    // No HTTP status is 0, so a test can tell a missing reply from a refusal.
    return result ? result->status : 0;
}

httplib::Result uploadPdf(httplib::Client &client, const QByteArray &token, const QString &fileName,
                          const QByteArray &content)
{
    const httplib::MultipartFormDataItems items{
        {"file", content.toStdString(), fileName.toStdString(), ""}};
    return client.Post("/api/pdf/upload", bearer(token), items);
}

std::string documentPath(const QByteArray &id, const QByteArray &suffix)
{
    return ("/api/pdf/" + id + suffix).toStdString();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened looks like an empty one; the readers of /proc rely on that for
    // processes that have ended.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int cleanPageCount(const QByteArray &pdf)
{
    try {
        QPDF reader;
        reader.setSuppressWarnings(true);
        // QPDF reads from these bytes without copying them, so `pdf` has to outlive `reader`.
        reader.processMemoryFile("download", pdf.constData(), pdf.size());
        const int pages = int(QPDFPageDocumentHelper(reader).getAllPages().size());
        // Asked after the pages were walked, since reading them can add warnings. Suppressed
        // warnings are not printed but still count, and a file that qpdf had to repair gives -1.
        return reader.anyWarnings() ? -1 : pages;
    } catch (const std::exception &) {
        return -1;
    }
}

QString testDataPath(const QString &relative)
{
    return QStringLiteral(CORVANE_SERVICE_TEST_DATA) + QLatin1Char('/') + relative;
}

QByteArray encryptedPdf(const QByteArray &pdf, const char *userPassword)
{
    QPDF input;
    input.processMemoryFile("plain", pdf.constData(), pdf.size());
    QPDFWriter writer(input);
    // Revision 6 is encryption with 256-bit AES. Every permission is granted, so a refusal in a
    // test comes from the password and not from the permissions.
    writer.setR6EncryptionParameters(userPassword, "owner-secret", true, true, true, true, true,
                                     true, qpdf_r3p_full, true);
    return written(writer);
}

QByteArray withPageBoxes(const QByteArray &pdf, const QRectF &cropBox, int rotate)
{
    QPDF edited;
    edited.processMemoryFile("sample", pdf.constData(), pdf.size());
    // Only the first page is changed; a document without pages must not be passed in.
    QPDFObjectHandle page = QPDFPageDocumentHelper(edited).getAllPages().front().getObjectHandle();
    // The box is in PDF coordinates, where y grows upwards, so top() is the lower edge. A QRectF
    // at (50, 100) that is 300 wide and 400 high becomes [50 100 350 500].
    page.replaceKey("/CropBox",
                    QPDFObjectHandle::newFromRectangle(
                        {cropBox.left(), cropBox.top(), cropBox.right(), cropBox.bottom()}));
    page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(rotate));
    QPDFWriter writer(edited);
    return written(writer);
}

// Builds a PDF from object bodies, numbered from 1 in list order. The first must be the catalog,
// because the trailer names object 1 as the root, and references inside the bodies must follow the
// same numbering.
QByteArray assemblePdf(const QList<QByteArray> &objects)
{
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Taken before the object is added: the cross-reference table needs the position of its
        // first byte.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the head of the free list that the format demands, hence one entry more than
    // there are objects. Readers find entries by position, so each must be exactly 20 bytes: ten
    // digits, a space, five digits, a space, a letter, a space and the line break.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer << /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// One A4 page made of five objects: catalog, page tree, page, content and font, in that order. The
// extra entries go into the font and page dictionaries as they are and must be valid PDF syntax.
// The font is named /Helv, the name that helveticaText() selects.
QByteArray helveticaPagePdf(const QByteArray &content, const QByteArray &fontEntries,
                            const QByteArray &pageEntries)
{
    return assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /Helv 5 0 "
         "R >> >> /Contents 4 0 R " +
             pageEntries + " >>",
         "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
             "\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica " + fontEntries + " >>"});
}

QList<std::pair<QString, QByteArray>> generatedRealWorldPdfs()
{
    // Glyph names that say nothing make poppler read the codes themselves: 2 and 3.
    const QByteArray controlSeparators =
        helveticaPagePdf(helveticaText(72, 700, "Overview\\002of the\\003service"),
                         "/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [2 /g2 /g3] >>");
    QByteArray annotations;
    // Rows of 500 annotations, 10 points apart: number 499 is at (519, 20), number 500 at (20, 30)
    // and the last at (519, 670), so the whole grid lies within the page. The 33000 are just above
    // the 32768 named below.
    for (int i = 0; i < 33000; ++i) {
        const QByteArray x = QByteArray::number(20 + i % 500);
        const QByteArray y = QByteArray::number(20 + i / 500 * 10);
        annotations +=
            "<< /Type /Annot /Subtype /Square /Rect [" + x + ' ' + y + ' ' + x + " " + y + "] >> ";
    }
    // "ETBT" is a single unknown operator to a reader, so the text object begun before it runs on
    // to the last ET. "7 Tr" adds text to the clipping path, which takes effect at an ET that this
    // content lacks. With q left open the scale of 0.1 still holds at the end, so anything
    // appended without a reset shrinks to a tenth.
    return {
        {"control characters between words", controlSeparators},
        // Poppler stops reading at the Q that finds no q, and so never draws what follows.
        {"a Q too many", helveticaPagePdf("q 0.5 0 0 0.5 0 0 cm Q Q 0 0 5 5 re W n " +
                                          helveticaText(72, 700, "Hidden"))},
        {"ET run into BT", helveticaPagePdf("BT /Helv 12 Tf 72 700 Td (Before) Tj ETBT 0 -20 Td "
                                            "(After) Tj ET")},
        {"text object left open", helveticaPagePdf("BT /Helv 12 Tf 72 700 Td 7 Tr (Clipping) Tj")},
        {"q left open",
         helveticaPagePdf("q q 0.1 0 0 0.1 0 0 cm " + helveticaText(72, 700, "Small"))},
        {"more than 32768 annotations", helveticaPagePdf(helveticaText(72, 700, "Annotated"), {},
                                                         "/Annots [" + annotations + "]")},
    };
}

// The text goes into the PDF string unescaped, so parentheses and backslashes are the caller's
// business. This is also how an octal escape such as \002 gets through to the reader.
QByteArray helveticaText(double x, double y, const QByteArray &text)
{
    return "BT /Helv 12 Tf " + QByteArray::number(x) + ' ' + QByteArray::number(y) + " Td (" +
           text + ") Tj ET\n";
}

// A small file that is costly to draw: 3000000 strokes of 18 bytes make 54 MB of content once
// unpacked. The pages share the one stream, object 3, so more pages add work but hardly any size.
QByteArray slowPdf(int pages)
{
    const QByteArray strokes = QByteArray("0 0 m 500 700 l S\n").repeated(3000000);
    // qCompress puts the length in front of the zlib stream.
    const QByteArray content = qCompress(strokes, 9).mid(4);
    QByteArray kids;
    // Objects 1 to 3 are the catalog, the page tree and the stream, so the pages start at 4: two
    // pages give "4 0 R 5 0 R". The loop at the end must append just as many.
    for (int page = 0; page < pages; ++page)
        kids += QByteArray::number(page + 4) + " 0 R ";

    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [" + kids + "] /Count " +
                                  QByteArray::number(pages) + " >>",
                              "<< /Length " + QByteArray::number(content.size()) +
                                  " /Filter /FlateDecode >>\nstream\n" + content + "\nendstream"};
    for (int page = 0; page < pages; ++page)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>");
    return assemblePdf(objects);
}

QByteArray idOf(const httplib::Result &result)
{
    return jsonOf(result).value("id").toString().toLatin1();
}

httplib::Result postOperation(httplib::Client &client, const QByteArray &token,
                              const QByteArray &id, const QByteArray &operation,
                              const QByteArray &body)
{
    // An operation without a body is sent without a content type as well.
    return client.Post(documentPath(id, '/' + operation), bearer(token), body.toStdString(),
                       body.isEmpty() ? "" : "application/json");
}

httplib::Result postFile(httplib::Client &client, const QByteArray &token,
                         const std::string &pathAndQuery, const QByteArray &content,
                         const QString &fileName)
{
    const httplib::MultipartFormDataItems items{
        {"file", content.toStdString(), fileName.toStdString(), ""}};
    return client.Post(pathAndQuery, bearer(token), items);
}

QByteArray storedPdf(httplib::Client &client, const QByteArray &token, const QByteArray &id)
{
    const httplib::Result reply = client.Get(documentPath(id, "/file"), bearer(token));
    return statusOf(reply) == 200 ? QByteArray::fromStdString(reply->body) : QByteArray();
}

// Runs an outside program on the bytes, with the path of a temporary copy in place of each "{}" in
// the arguments. The result is its standard output, or nullopt when it could not be started, took
// too long, crashed or ended with a code other than 0. The copy goes away with `dir` on every
// return.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments,
                                  const QByteArray &file)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file"));
    QFile input(path);
    if (!input.open(QIODevice::WriteOnly) || input.write(file) != file.size())
        return std::nullopt;
    // Closed before the program starts, so that buffered bytes have reached the file it will read.
    input.close();
    QStringList withPath = arguments;
    withPath.replaceInStrings(QStringLiteral("{}"), path);
    QProcess tool;
    tool.start(program, withPath);
    if (!tool.waitForFinished(kRequestTimeoutSeconds * 1000) ||
        tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

bool qpdfChecksClean(const QByteArray &pdf, const QByteArray &password)
{
    QStringList arguments{"--check", "{}"};
    if (!password.isEmpty())
        arguments.prepend("--password=" + QString::fromUtf8(password));
    const std::optional<QByteArray> report = runTool("qpdf", arguments, pdf);
    // qpdf also ends with a code other than 0 when it has only warnings, so a file that merely
    // needed repair does not pass.
    return report && report->contains("No syntax or stream encoding errors found");
}

QList<int> pageRotations(const QByteArray &pdf)
{
    // The last page number is a bound that pdfinfo cuts down to the real page count; giving a
    // range is what makes it print a line for each page.
    const std::optional<QByteArray> info =
        runTool("pdfinfo", {"-f", "1", "-l", "100000", "{}"}, pdf);
    QList<int> rotations;
    // The multiline option lets ^ match at each line and not just at the start of the output. A
    // line such as "Page    2 rot:   90" gives 90; the lines with page sizes do not match.
    static const QRegularExpression rotation(QStringLiteral("^Page +\\d+ rot: +(\\d+)"),
                                             QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch &match :
         rotation.globalMatch(QString::fromUtf8(info.value_or(""))))
        rotations.append(match.captured(1).toInt());
    return rotations;
}

QString pdfToText(const QByteArray &pdf, int page, bool raw)
{
    QStringList arguments{"-enc", "UTF-8"};
    // Pages count from 0 here and from 1 in pdftotext, so page 0 becomes "-f 1 -l 1". A negative
    // page leaves the range out and takes the whole document.
    if (page >= 0)
        arguments << "-f" << QString::number(page + 1) << "-l" << QString::number(page + 1);
    // Raw keeps the text in the order of the content stream instead of the order of the layout.
    if (raw)
        arguments << "-raw";
    arguments << "{}"
              << "-";
    return QString::fromUtf8(runTool("pdftotext", arguments, pdf).value_or(""));
}

// The box of the first occurrence of the word, in points from the top-left corner of the crop box,
// or an empty rectangle when it is not found. The word must match a whole word as pdftotext splits
// them, so text with a space in it finds nothing.
QRectF wordBox(const QByteArray &pdf, int page, const QString &word)
{
    const QString number = QString::number(page + 1);
    const QString html = QString::fromUtf8(
        runTool("pdftotext", {"-bbox", "-cropbox", "-f", number, "-l", number, "{}", "-"}, pdf)
            .value_or(""));
    // The word is escaped so that its punctuation is taken literally: the dot in "v1.2" must not
    // match another character.
    const QRegularExpression box(
        QStringLiteral(
            R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">)re") +
        QRegularExpression::escape(word) + QStringLiteral("</word>"));
    const QRegularExpressionMatch match = box.match(html);
    if (!match.hasMatch())
        return {};
    return QRectF(QPointF(match.captured(1).toDouble(), match.captured(2).toDouble()),
                  QPointF(match.captured(3).toDouble(), match.captured(4).toDouble()));
}

// Rewrites the PDF with its streams unpacked and no object streams, so that a test can search the
// bytes for operators and dictionary keys. Empty when qpdf fails or has warnings.
QByteArray expandedPdf(const QByteArray &pdf)
{
    return runTool("qpdf", {"--qdf", "--object-streams=disable", "{}", "-"}, pdf).value_or("");
}

// At 72 dots per inch one pixel is one point, so an A4 page gives an image of about 595 by 842,
// and positions in points from the top-left corner of the crop box can be used as pixel positions.
// The image is null when the tool fails.
QImage renderedPage(const QByteArray &pdf, int page)
{
    const QString number = QString::number(page + 1);
    const std::optional<QByteArray> png = runTool(
        "pdftoppm",
        {"-r", "72", "-cropbox", "-png", "-f", number, "-l", number, "-singlefile", "{}"}, pdf);
    return png ? QImage::fromData(*png) : QImage();
}
