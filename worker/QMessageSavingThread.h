#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

// The conversion the window asked for, copied when the thread really starts.
struct ConversionRequest
{
    int sourceFormat = -1;
    QString targetClient;
    QString sourcePath;
    QString destinationPath;
    int identityCounter = 0;
};

// The worker: one conversion per start of the thread. It talks to the window
// only through its signals; the window talks to it only through the
// conversion state and the two fields.
class QMessageSavingThread : public QThread
{
    Q_OBJECT

public:
    explicit QMessageSavingThread(QObject *parent = nullptr);
    ~QMessageSavingThread() override;

    int sourceFormat;
    QString targetClient;

    // Starts a conversion of what the fields and the conversion state hold;
    // while a conversion still runs, only asks it to stop. A thread that
    // cannot start is noticed at once: false is returned, and
    // ConversionFailed and then FinishScaning follow, queued as a run's.
    bool RequestStart();

    // Copies the fields and the conversion state into the request the
    // converters read. RequestStart does this; tests that call a converter
    // directly do it themselves.
    void TakeRequestSnapshot();
    const ConversionRequest &request() const { return m_request; }

    // Marks the conversion as failed and tells the window why.
    void ReportFailure(const QString &sentence);

    // The output folder with the extension of its target (OutputIdentityName),
    // in the chosen output folder.
    QString OutputFolderPath(QLatin1String extension) const;
    // Readies the output folder before anything is written into it. A link
    // at its name is removed; any other entry there that is not a folder is
    // the user's and stops the conversion. The replaced entries inside it
    // (the whole folder when none is named) are what an earlier conversion
    // left and this one writes anew; then the folders of the layout are
    // created, a link inside the folder on their way replaced, not
    // followed. Reports the first failure and returns false.
    bool PrepareOutput(const QString &folder, const QStringList &replaced, const QStringList &layout);
    // Removes the output folder again when this conversion made it and left
    // nothing in it but folders, empty files and its package files.
    void RemoveUnwrittenOutput();

    // Outlook archive package metadata. Returns false when a file could not
    // be written; *failure then names the first one and the reason.
    bool WriteRgePackageInfo(QString packagePath, QString *failure = nullptr);
    // The bytes WriteRgePackageInfo gives the file at relativePath in a
    // package; null for any other path.
    static QByteArray RgePackageInfoText(const QString &relativePath);

    // mbox sources (AppleMailMbox, ThunderBirdMbox, PostBoxMbox).
    void ConvertMboxFile();

    // Apple Mail mail store (AppleMailEmlx).
    void ConvertEmlxMailStore();
    bool AppendMessageToRgeMailbox(const QByteArray &message, const QString &packagePath, const QString &messagePath,
                                   QString *failure = nullptr);

    // Outlook 2011 backup (OutlookBackup).
    void ConvertOlmBackup();
    // Opens the backup read-only: its descriptor, or -1 with errno set.
    int OpenOlmFile();
    void AddOlmAttachmentEntry(const QByteArray &name, qint64 offset, qint64 size);
    // Parses one block of message XML that starts at blockOffset in the backup.
    void ParseOlmEmails(const QByteArray &folderPath, const QByteArray &block, qint64 blockOffset);
    void SaveOlmMailFolders();
    void FreeOlmMessageList();

Q_SIGNALS:
    void SettingForOlm(long long);
    void SigForProgressValueOfOlm(long long);
    void Setting(long long);
    void CurrentValue();
    void OnProgressvalue(long long);
    void OnProgressValuePostBoxMail(long long);
    void OnFinishScanning();
    void OnProgressValueForMail();
    void FinishScaning();
    void FileSavedSuccessFully();
    void ShowProgressLabel();
    void NoDataIntoFile();
    void ConversionFailed(QString);

protected:
    void run() override;
    // Runs the converter of a source format (a SourceFormat value); tests
    // replace it to hold a run open.
    virtual void RunConverter(int format);

    ConversionRequest m_request;
    // The output folder this conversion made itself (none stood at its name
    // or it was removed whole); empty when it did not make one.
    QString m_madeOutputFolder;
};
