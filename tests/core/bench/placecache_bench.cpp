// The place cache's batched write and its first read, with 1,000 and 10,000
// places in the settings file; the second argument is the share (in percent)
// of places past the cache's age limit.

#include "placecache.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString address(int i)
{
    return QStringLiteral("5.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
}

PlaceCache::Entry entry(int i, qint64 checkedAt)
{
    return {checkedAt, QJsonObject{{QStringLiteral("country"), QStringLiteral("Germany")},
                                   {QStringLiteral("countryCode"), QStringLiteral("DE")},
                                   {QStringLiteral("city"), QStringLiteral("Berlin %1").arg(i)},
                                   {QStringLiteral("latitude"), 52.52},
                                   {QStringLiteral("longitude"), 13.4}}};
}

QString settingsFile()
{
    return QSettings().fileName();
}

// A cache of count places, every hundredth share of them 40 days old.
void storePlaces(PlaceCache& cache, int count, int stalePercent)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 old = QDateTime::currentDateTimeUtc().addDays(-40).toMSecsSinceEpoch();
    for (int i = 0; i < count; ++i)
        cache.store(address(i), entry(i, i % 100 < stalePercent ? old : now));
}

// The settings file as a new start finds it: Qt reads a file again only when
// its size or time differs from what it read last.
void replaceSettingsFile(const QString& from, int round)
{
    QFile::remove(settingsFile());
    QFile::copy(from, settingsFile());
    QFile file(settingsFile());
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTime().addSecs(round), QFileDevice::FileModificationTime);
}

void BM_PlaceCacheBatchedWrite(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(settingsFile());
        {
            PlaceCache cache;
            storePlaces(cache, int(state.range(0)), 0);
            state.ResumeTiming();
            cache.write();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlaceCacheBatchedWrite)->Args({1000, 0})->Args({10000, 0})->Unit(benchmark::kMillisecond);

void BM_PlaceCacheFirstRead(benchmark::State& state)
{
    QFile::remove(settingsFile());
    {
        PlaceCache cache;
        storePlaces(cache, int(state.range(0)), int(state.range(1)));
    }
    const QString kept = settingsFile() + QStringLiteral(".kept");
    QFile::remove(kept);
    QFile::copy(settingsFile(), kept);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        replaceSettingsFile(kept, ++round);
        state.ResumeTiming();
        PlaceCache cache;
        benchmark::DoNotOptimize(cache.entry(address(1)));
    }
}
BENCHMARK(BM_PlaceCacheFirstRead)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 50})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("DwexVPNBench"));
    app.setApplicationName(QStringLiteral("placecache"));
    QTemporaryDir folder;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
