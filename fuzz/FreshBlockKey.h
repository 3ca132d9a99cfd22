#pragma once

#include <QFile>
#include <QSharedMemory>
#include <QString>
#include <QStringList>
#include <QUuid>

// Makes a block with `make` under `key`, or, when a segment of another key already holds the System V
// key that `key` maps to (a key file's inode can be reused), under fresh keys, as the hand-off does;
// `key` is the key used. The key files of collided attempts are ours and go afterwards, so that each
// attempt gets a key file with another inode.
template <typename Make> bool makeBlockWithFreshKey(QSharedMemory &block, QString &key, Make make)
{
    QStringList collidedKeyFiles;
    bool made = false;
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        if (attempt > 0)
            key = QUuid::createUuid().toString();
        block.setKey(key);
        made = make(block);
        if (!made && block.error() == QSharedMemory::AlreadyExists)
            collidedKeyFiles << block.nativeKey();
    }
    for (const QString &file : qAsConst(collidedKeyFiles))
        QFile::remove(file);
    return made;
}
