#pragma once
// A fresh temporary working directory for the life of a test, so tests that
// use ./parameter and friends never share files.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    QString path() const { return dir_.path(); }
    void write(const QString& name, const QByteArray& content) const;
    QByteArray read(const QString& name) const;
    bool exists(const QString& name) const;

private:
    QTemporaryDir dir_;
    QString previous_;
};
