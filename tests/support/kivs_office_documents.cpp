/*
 * Builds OpenDocument text files in memory with a small ZIP writer, and serves a one-pixel PNG
 * over loopback HTTP so that a test can count connections made for a linked image. The document
 * functions produce XML parts, which zipArchive() packs into the final bytes. The image server
 * accepts on its own thread and shares a stop flag and a connection count with the test through
 * atomics. Its socket and port are settled before that thread starts, and the thread is joined
 * before the socket is closed.
 */
#include "support/kivs_office_documents.h"

#include <QList>
#include <QRegularExpression>
#include <QtEndian>

#include <array>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivstest {

namespace {

// The CRC-32 that ZIP records carry, computed a byte at a time from a table built on first use.
// Empty data gives 0.
quint32 crc32Of(const QByteArray &data)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// ZIP numbers are little-endian whatever the host: 0x0021 is written as the bytes 21 00.
void put16(QByteArray &out, quint16 v)
{
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 2);
}

void put32(QByteArray &out, quint32 v)
{
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char *>(&le), 4);
}

// The data is held uncompressed; deflate only selects how zipArchive() writes it.
struct Entry {
    QByteArray name;
    QByteArray data;
    bool deflate;
};

// A ZIP archive of the entries in order: stored or deflated (qCompress's zlib stream without its
// length prefix, header and checksum is raw deflate), no extra fields, as OpenDocument wants it
// ("mimetype" first and stored).
QByteArray zipArchive(const QList<Entry> &entries)
{
    // Local records and packed data go to out while the matching directory records gather in
    // central, to be appended at the end. Sizes and offsets have 32 bits, name lengths and the
    // entry count 16, so the input must fit those.
    QByteArray out;
    QByteArray central;
    for (const Entry &e : entries) {
        const QByteArray packed = e.deflate ? qCompress(e.data, 9).mid(4 + 2).chopped(4) : e.data;
        // Taken over the unpacked data, because readers check it after inflating.
        const quint32 crc = crc32Of(e.data);
        // Must be read before the local header is appended, since the directory record has to
        // point at that header's first byte.
        const quint32 offset = quint32(out.size());
        // Both record kinds share most fields in the same order, so one function writes them; the
        // directory record adds a version in front and five fields before the name.
        const auto header = [&](QByteArray &to, bool centralRecord) {
            put32(to, centralRecord ? 0x02014b50 : 0x04034b50);
            if (centralRecord)
                put16(to, 20); // made by
            put16(to, 20);     // needed to extract
            // No flag is needed: checksum and sizes are known before the header is written, so no
            // data descriptor follows the data.
            put16(to, 0);      // flags
            put16(to, e.deflate ? 8 : 0);
            put16(to, 0); // time
            // The date packs years since 1980 from bit 9, the month from bit 5 and the day below:
            // 0x21 is 32 + 1, so year 0, month 1, day 1.
            put16(to, 0x21); // date: 1980-01-01
            put32(to, crc);
            put32(to, quint32(packed.size()));
            put32(to, quint32(e.data.size()));
            put16(to, quint16(e.name.size()));
            put16(to, 0); // extra
            if (centralRecord) {
                put16(to, 0); // comment
                put16(to, 0); // disk
                put16(to, 0); // internal attributes
                put32(to, 0); // external attributes
                put32(to, offset);
            }
            to.append(e.name);
        };
        header(out, false);
        out.append(packed);
        header(central, true);
    }
    const quint32 centralOffset = quint32(out.size());
    out.append(central);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same here.
    put16(out, quint16(entries.size()));
    put16(out, quint16(entries.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

} // namespace

// bodyXml goes in as it is, so the caller must pass well-formed XML with its text already escaped.
QByteArray odtDocument(const QString &bodyXml, const QByteArray &picturePng)
{
    const QByteArray content =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                       "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
                       "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
                       "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                       "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\">"
                       "<office:body><office:text>%1</office:text></office:body></office:document-content>")
            .arg(bodyXml)
            .toUtf8();
    QByteArray manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
                          "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
                          "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
                          "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>";
    if (!picturePng.isEmpty())
        manifest += "<manifest:file-entry manifest:full-path=\"Pictures/picture.png\" manifest:media-type=\"image/png\"/>";
    manifest += "</manifest:manifest>";
    // With a 30-byte local header and the 8-byte name "mimetype", the stored media type starts at
    // byte 38, where a reader can find it without unpacking.
    QList<Entry> entries{{"mimetype", "application/vnd.oasis.opendocument.text", false},
                         {"META-INF/manifest.xml", manifest, true},
                         {"content.xml", content, true}};
    // Same condition as the manifest line above, so the manifest and the archive agree. A PNG is
    // already compressed, so it is stored.
    if (!picturePng.isEmpty())
        entries.append({"Pictures/picture.png", picturePng, false});
    return zipArchive(entries);
}

QByteArray expandingOdt(int paragraphs, int characters)
{
    const QString words = QStringLiteral("lorem ipsum dolor sit amet consectetur adipiscing elit ");
    QString text;
    // The phrase has 55 characters: for 100, two rounds give 110 and truncate() cuts the rest.
    // Identical paragraphs are what lets deflate shrink the document so far.
    while (text.size() < characters)
        text += words;
    text.truncate(characters);
    const QString paragraph = QStringLiteral("<text:p>") + text + QStringLiteral("</text:p>");
    return odtDocument(paragraph.repeated(paragraphs));
}

QString linkedImageParagraph(const QString &href)
{
    // The href sits inside a quoted attribute, so "?a=1&b=2" has to become "?a=1&amp;b=2" for the
    // XML to parse.
    return QStringLiteral("<text:p>linked image<draw:frame svg:width=\"5cm\" svg:height=\"5cm\" "
                          "text:anchor-type=\"paragraph\"><draw:image xlink:href=\"%1\" xlink:type=\"simple\" "
                          "xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame></text:p>")
        .arg(href.toHtmlEscaped());
}

QByteArray onePixelPng()
{
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
}

bool pdfHasImage(const QByteArray &pdf)
{
    // An image XObject is a stream, and PDF keeps stream dictionaries out of compressed object
    // streams, so the raw bytes show it. Latin-1 maps each byte to one character, which leaves
    // binary data harmless.
    static const QRegularExpression image(QStringLiteral("/Subtype\\s*/Image"));
    return image.match(QString::fromLatin1(pdf)).hasMatch();
}

LoopbackImageServer::LoopbackImageServer()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0, so bind() lets the system choose one and getsockname() reads it back.
    // If a step fails, m_fd returns to -1, listening() is false and no thread starts.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackImageServer::~LoopbackImageServer()
{
    // The thread uses m_fd until it ends, so it is joined before the close. An idle thread notices
    // the flag within about 50 ms; one busy with a client finishes that client first.
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

QString LoopbackImageServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void LoopbackImageServer::serve()
{
    const QByteArray png = onePixelPng();
    const QByteArray headers = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: "
                               + QByteArray::number(png.size()) + "\r\nConnection: close\r\n\r\n";
    while (!m_stop.load()) {
        pollfd listener{m_fd, POLLIN, 0};
        if (::poll(&listener, 1, 50) <= 0)
            continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted on accept, so a client that connects and sends nothing counts too.
        m_connections.fetch_add(1);
        QByteArray request;
        char block[4096];
        // Reads up to the blank line that ends the request headers. Two seconds of silence or a
        // closed connection ends the wait, and an answer is still attempted.
        while (!request.contains("\r\n\r\n")) {
            pollfd in{client, POLLIN, 0};
            if (::poll(&in, 1, 2000) <= 0)
                break;
            const ssize_t n = ::read(client, block, sizeof block);
            if (n <= 0)
                break;
            request.append(block, n);
        }
        const bool withBody = request.startsWith("GET ");
        const QByteArray answer = withBody ? headers + png : headers;
        for (qsizetype sent = 0; sent < answer.size();) {
            // send() may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(client, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(client);
    }
}

} // namespace kivstest
