// Writes the application icon in the sizes of the desktop's icon theme, each from the smallest image
// of the .ico that is at least that large:
//   icon_sizes <icon.ico> <output folder> <name>   ->   <folder>/<N>x<N>/apps/<name>.png
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QMap>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: icon_sizes <icon.ico> <output folder> <name>\n");
        return 2;
    }
    QImageReader reader(args[1]);
    // Keyed by width, so a later image of the same width replaces an earlier one, and the map
    // stays ordered for the search below.
    QMap<int, QImage> images;
    for (int i = 0; i < reader.imageCount(); ++i) {
        if (!reader.jumpToImage(i))
            break;
        const QImage image = reader.read();
        if (!image.isNull())
            images.insert(image.width(), image);
    }
    if (images.isEmpty()) {
        std::fprintf(stderr, "icon_sizes: cannot read %s: %s\n", qPrintable(args[1]),
            qPrintable(reader.errorString()));
        return 1;
    }
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 }) {
        // The first image at least as wide as the size; past the largest, the largest is taken.
        // With widths 16, 32 and 48, size 22 comes from 32 scaled down and 64 from 48 scaled up.
        auto source = images.lowerBound(size);
        if (source == images.end())
            --source;
        // Only an exact width is saved unscaled; scaling keeps the aspect ratio, so a non-square
        // image comes out smaller than the size on one side.
        const QImage image = source.value().width() == size
            ? source.value()
            : source.value().scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The %2 is filled twice, giving a folder such as 24x24/apps.
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(args[2]).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(folder, args[3]);
        if (!QDir().mkpath(folder) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "icon_sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
