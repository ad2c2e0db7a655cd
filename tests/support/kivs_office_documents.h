// Office documents the tests build themselves (never files taken from elsewhere): OpenDocument
// text files with a body of the test's choosing, packed as LibreOffice reads them, a document that
// expands far beyond its size, and a tiny image to link from one.
#pragma once
#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

namespace kivstest {

// An OpenDocument text (.odt) whose <office:text> holds `bodyXml`; the draw, xlink and svg
// namespaces are declared for frames and images. A non-empty `picturePng` is packed as
// "Pictures/picture.png", for the body to show from inside the document.
QByteArray odtDocument(const QString &bodyXml, const QByteArray &picturePng = {});

// An .odt of `paragraphs` paragraphs of `characters` characters of words each: a few dozen KiB
// packed, tens of MiB of text once opened.
QByteArray expandingOdt(int paragraphs, int characters);

// A paragraph with a frame showing the image at `href`, linked rather than embedded.
QString linkedImageParagraph(const QString &href);

// A 1x1 PNG.
QByteArray onePixelPng();

// Whether a PDF places an image (an image XObject).
bool pdfHasImage(const QByteArray &pdf);

// A listener on 127.0.0.1 at a free port, on a thread of its own, that answers every HTTP request
// on every connection with the 1x1 PNG (OPTIONS and HEAD with its headers), and counts the
// connections it accepted.
class LoopbackImageServer {
public:
    LoopbackImageServer();
    ~LoopbackImageServer();
    LoopbackImageServer(const LoopbackImageServer &) = delete;
    LoopbackImageServer &operator=(const LoopbackImageServer &) = delete;

    bool listening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    int connections() const { return m_connections.load(); }
    QString url(const QString &path) const;

private:
    void serve();

    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

} // namespace kivstest
