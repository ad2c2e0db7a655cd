// Which in-browser preview a file gets, decided from its name and MIME type alone: "text",
// "image", "pdf" or "office", or not previewable. Pure; callable from any thread. The approval
// service accepts only previewable files as approval attachments.
#pragma once
#include <QString>

struct KivsPreviewSupport {
    bool supported = false;
    QString type; // "text", "image", "pdf" or "office" when supported; empty otherwise
};

// The name is compared lower-cased by its suffix; the MIME type exactly as passed (case-sensitive,
// parameters kept). The first of text, image, pdf, office whose MIME test or suffix matches wins.
KivsPreviewSupport kivsPreviewSupport(const QString &fileName, const QString &mimeType);
