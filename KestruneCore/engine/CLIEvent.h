// One JSON event line of the engine ("version", "clip", "progress", "done",
// "error"), decoded with integers and floating-point numbers kept apart.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace kestrune {

struct CLIEvent {
  QString event;
  std::optional<QString> input;
  std::optional<QString> output;
  std::optional<QString> error;
  std::optional<QString> version;
  std::optional<QString> codec;
  std::optional<quint32> width;
  std::optional<quint32> height;
  std::optional<quint32> frames;
  std::optional<double> fps;
  std::optional<quint64> fileBytes;        // "file_bytes"
  std::optional<quint64> videoBytes;       // "video_bytes"
  std::optional<quint64> codestreamBytes;  // "codestream_bytes"
  std::optional<qint64> audioTracks;       // "audio_tracks"
  std::optional<double> fraction;
  std::optional<quint64> inputBytes;   // "input_bytes"
  std::optional<quint64> outputBytes;  // "output_bytes"
  std::optional<double> seconds;
  std::optional<QString> backend;
  std::optional<QString> encoder;
  std::optional<QString> renderer;

  // One line (without its line feed). Nothing unless it is a JSON object
  // with a text "event" whose known keys hold values of their type: absent
  // and null give nothing; text for a number, a fraction or a negative value
  // for a count, or a count too large for its field make the line fail.
  // Unknown keys are skipped. Invalid UTF-8 is replaced before decoding.
  static std::optional<CLIEvent> parse(QByteArrayView line);

  friend bool operator==(const CLIEvent&, const CLIEvent&) = default;
};

}  // namespace kestrune
