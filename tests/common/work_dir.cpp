/*
 * Moves the whole process into a temporary directory and back, while the file helpers resolve
 * names against that directory whatever the current one is.
 */
#include "work_dir.h"

#include <QDir>
#include <QFile>
#include <QTest>

WorkDir::WorkDir() : previous_(QDir::currentPath())
{
    QDir::setCurrent(dir_.path());
}

WorkDir::~WorkDir()
{
    // Leaves the directory before the member dir_ is destroyed and removes it.
    QDir::setCurrent(previous_);
}

void WorkDir::write(const QString& name, const QByteArray& content) const
{
    QFile f(dir_.filePath(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        QFAIL(qPrintable("cannot write " + name));
}

// A file that cannot be opened reads as empty; exists() tells it from an empty one.
QByteArray WorkDir::read(const QString& name) const
{
    QFile f(dir_.filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool WorkDir::exists(const QString& name) const
{
    return QFile::exists(dir_.filePath(name));
}
