// Delivery of one sign-in code: the development provider writes it to the log; the cloud provider
// gets a signed HTTPS request (SendSms, RPC signature 1.0 with HMAC-SHA1). The access key secret,
// the signature, the request URL and the code are never logged by the real provider's path.
#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "identity/kivs_mfa_service.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace {

// Bounds the whole exchange, from connecting to the end of the answer, and not just a quiet spell
// within it.
constexpr int kSendTimeoutMs = 10000;

} // namespace

// Used for keys, values and the signature alike, so what is signed and what is sent are encoded by
// one rule: a space becomes %20, "+" becomes %2B and "/" becomes %2F.
QString percentEncode(const QString &text)
{
    // Qt keeps exactly the RFC 3986 unreserved set (letters, digits, "-", "_", ".", "~") as is.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// simplified() folds line breaks and runs of spaces into single spaces, so a provider's answer
// stays on one log line. The result holds at most 515 characters: 512 of text and the three dots.
QString responseSnippet(const QByteArray &body)
{
    QString s = QString::fromUtf8(body).simplified();
    if (s.size() > 512)
        s = s.left(512) + QStringLiteral("...");
    return s;
}

// Shows the first three and last four characters, so "12345678901" becomes "123****8901". Below
// eight characters those two parts would cover the whole number, so a fixed "***" is given
// instead.
QString maskMobile(const QString &mobile)
{
    const QString m = mobile.trimmed();
    if (m.isEmpty())
        return QString();
    if (m.size() < 8)
        return QStringLiteral("***");
    return m.left(3) + QStringLiteral("****") + m.right(4);
}

// Blocks the caller until the provider answers or the timer fires. True means the provider
// accepted the message, or the log line was written in devLog mode; it does not mean that the
// phone received it. On false, err carries a stable code, with a detail after the colon for
// failures and rejections.
bool KivsMfaService::sendSmsCode(const QString &mobile, const QString &code, const QString &challengeId,
                                 QString *err) const
{
    const auto &sms = m_config.auth.sms;
    if (sms.provider == QLatin1String("devLog")) {
        qInfo("sms devLog challengeId=%s code=%s mobile=%s", qUtf8Printable(challengeId), qUtf8Printable(code),
              qUtf8Printable(maskMobile(mobile)));
        return true;
    }
    if (sms.provider != QLatin1String("aliyun")) {
        kivsSetErr(err, QStringLiteral("bad_sms_provider"));
        return false;
    }
    const auto &al = sms.aliyun;
    if (!m_config.smsConfigured()) {
        kivsSetErr(err, QStringLiteral("sms_provider_unconfigured"));
        return false;
    }
    // The signature is computed over the parameters sorted by key. QMap iterates in key order, so
    // the order of the inserts does not matter; a hash map here would break the signature.
    QMap<QString, QString> params;
    params.insert(QStringLiteral("AccessKeyId"), al.accessKeyId);
    params.insert(QStringLiteral("Action"), QStringLiteral("SendSms"));
    params.insert(QStringLiteral("Format"), QStringLiteral("JSON"));
    params.insert(QStringLiteral("PhoneNumbers"), mobile);
    params.insert(QStringLiteral("RegionId"), QStringLiteral("cn-hangzhou"));
    params.insert(QStringLiteral("SignName"), al.signName);
    params.insert(QStringLiteral("SignatureMethod"), QStringLiteral("HMAC-SHA1"));
    // Fresh for each call, so two requests for the same number and code in the same second still
    // differ.
    params.insert(QStringLiteral("SignatureNonce"), base64Url(randomBytes(16)));
    params.insert(QStringLiteral("SignatureVersion"), QStringLiteral("1.0"));
    params.insert(QStringLiteral("TemplateCode"), al.templateCode);
    params.insert(QStringLiteral("TemplateParam"),
                  QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("code"), code}})
                                        .toJson(QJsonDocument::Compact)));
    params.insert(QStringLiteral("Timestamp"),
                  QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")));
    params.insert(QStringLiteral("Version"), QStringLiteral("2017-05-25"));

    QStringList pairs;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        pairs << percentEncode(it.key()) + QLatin1Char('=') + percentEncode(it.value());
    const QString canonical = pairs.join(QLatin1Char('&'));
    // The canonical query is encoded a second time here, so its "=" becomes %3D and a "%22"
    // becomes "%2522". Both arguments must go into one arg() call: "/" encodes to "%2F", and a
    // chained second arg() would take that "%2" for its own place marker.
    const QString toSign = QStringLiteral("GET&%1&%2").arg(percentEncode(QStringLiteral("/")), percentEncode(canonical));
    // Signature 1.0 uses the secret followed by "&" as the HMAC key. The 20 byte digest gives 28
    // base64 characters, which may include "+", "/" and "=", hence the percent encoding when it
    // joins the query.
    const QByteArray signature = QMessageAuthenticationCode::hash(toSign.toUtf8(), al.accessKeySecret.toUtf8() + '&',
                                                                  QCryptographicHash::Sha1)
                                     .toBase64();
    QUrl url(al.endpoint);
    // The query must carry exactly the string that was signed. Strict mode takes it as already
    // encoded and does not try to repair it.
    url.setQuery(QStringLiteral("Signature=") + percentEncode(QString::fromLatin1(signature)) + QLatin1Char('&')
                     + canonical,
                 QUrl::StrictMode);

    QNetworkAccessManager manager;
    // The request goes out directly, whatever proxy the application has set.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    if (!al.caFile.isEmpty()) {
        // Added to the system's authorities; verification itself stays as the platform does it.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(al.caFile, QSsl::Pem));
        request.setSslConfiguration(tls);
    }
    QNetworkReply *reply = manager.get(request);
    // The local loop turns the asynchronous request into a blocking call. Other events of this
    // thread are still handled while it runs, so slots can run before this method returns.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(kSendTimeoutMs);
    // A reply that is already finished must not enter the loop, which might then wait for the
    // timer with nothing left to end it sooner.
    if (!reply->isFinished())
        loop.exec();
    // Still unfinished means the timer ended the loop. The provider may have received the request
    // all the same, so a timeout does not prove that no message was sent.
    if (!reply->isFinished()) {
        reply->abort();
        delete reply;
        kivsSetErr(err, QStringLiteral("sms_provider_timeout"));
        return false;
    }
    timer.stop();
    const QNetworkReply::NetworkError netErr = reply->error();
    // The error text of an HTTP failure holds the whole request address, whose query carries the
    // signature, the access key id, the mobile number and the code: only the address without it
    // goes to the log.
    const QString errorString = reply->errorString().remove(QRegularExpression(QStringLiteral("\\?\\S*")));
    // Stays 0 when no HTTP response arrived, for example when the connection was refused. The body
    // is read next because it goes away with the reply.
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    delete reply;
    if (netErr != QNetworkReply::NoError) {
        // valueToKey gives null for a value the enum does not list; the log line then shows the
        // number in place of the name.
        const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(int(netErr));
        qWarning("sms aliyun request failed networkError=%d(%s) httpStatus=%d errorString=%s body=%s", int(netErr),
                 name ? name : qPrintable(QString::number(int(netErr))), httpStatus, qUtf8Printable(errorString),
                 qUtf8Printable(responseSnippet(body)));
        kivsSetErr(err, QStringLiteral("sms_provider_failed:%1").arg(int(netErr)));
        return false;
    }
    // A successful HTTP exchange is not enough: only the string "OK" in Code counts. A body that
    // is not a JSON object, or a Code that is not a string, leaves providerCode empty and ends as
    // "sms_provider_rejected:bad_response".
    const QJsonObject doc = QJsonDocument::fromJson(body).object();
    const QJsonValue codeValue = doc.value(QStringLiteral("Code"));
    const QString providerCode = codeValue.isString() ? codeValue.toString() : QString();
    if (providerCode == QLatin1String("OK"))
        return true;
    qWarning("sms aliyun rejected code=%s message=%s requestId=%s body=%s", qUtf8Printable(providerCode),
             qUtf8Printable(doc.value(QStringLiteral("Message")).toString()),
             qUtf8Printable(doc.value(QStringLiteral("RequestId")).toString()), qUtf8Printable(responseSnippet(body)));
    kivsSetErr(err, QStringLiteral("sms_provider_rejected:%1")
                    .arg(providerCode.isEmpty() ? QStringLiteral("bad_response") : providerCode));
    return false;
}
