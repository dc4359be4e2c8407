/*
 * Builds the run report page from a ReportInput. The frames are first thinned to those a person
 * could have seen, and the outcome frame's index becomes the slider's starting value. Each front
 * is drawn as an SVG element that uses one shared block of definitions. Progress per image is
 * rebuilt from the raw frames: a dialog message naming a box path marks an image's start, and the
 * display's percentage updates recorded until the next start become its chunks. The flash maps and
 * the searchable trace follow, and the embedded script drives the slider, the fragment and the
 * search box.
 */
#include "tools/pictures/report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tools/pictures/svg.h"

namespace pictures {
namespace {

// Each percentage update is credited with this many bytes until the file's size is used up, so the
// last chunk takes the remainder; a 2,621,440-byte file gives 1,048,576, 1,048,576 and 524,288
// bytes, and 0 for any later update.
constexpr uint64_t kChunkBytes = 0x100000;  // the updater reads its files in 1 MB chunks
// 1 ms in nanoseconds; FramesForPeople drops a frame whose successor comes sooner than this.
constexpr uint64_t kShortestShownNs = 1000000;  // states shorter than this no person saw

// Three decimals of seconds on the box's clock, e.g. 1234567890 ns gives "1.235".
std::string Seconds(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ns) / 1e9);
  return buf;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of the dialog's control with ID 1001, or empty when the dialog has no such control.
std::string MessageText(const Front &f) {
  const host::ControlState *c = f.dialog.Control(1001);
  return c ? Utf8(c->text) : "";
}

// A percentage as the display shows it (" 100", "  42"); -1 for anything else.
int DisplayPercent(const std::string &text) {
  // Leading spaces are skipped, but a space after a digit or any other non-digit gives -1, as does
  // a text of only spaces or none; "  42" gives 42 and " 4 2" gives -1.
  int v = 0;
  bool digit = false;
  for (char c : text) {
    if (c == ' ' && !digit) continue;
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    digit = true;
  }
  return digit ? v : -1;
}

std::string ProgressSvg(const ImageProgress &p) {
  // The plot area is 640-48-56 = 536 wide and 220-16-34 = 170 high; the margins hold the percent
  // scale on the left and the rate scale on the right.
  const int w = 640, h = 220, left = 48, right = 56, top = 16, bottom = 34;
  const int pw = w - left - right, ph = h - top - bottom;
  // The end time is at least one nanosecond past the start so that span is never zero; with no
  // chunks the plot covers just that one nanosecond.
  const uint64_t endNs = p.chunks.empty() ? p.startNs + 1 : std::max(p.chunks.back().endNs, p.startNs + 1);
  const double span = static_cast<double>(endNs - p.startNs);
  auto X = [&](uint64_t ns) { return left + pw * static_cast<double>(ns - p.startNs) / span; };
  auto Y = [&](double pct) { return top + ph * (1.0 - pct / 100.0); };
  double maxRate = 0;
  std::vector<double> rates;
  uint64_t prev = p.startNs;
  // A chunk's rate is its bytes over the time since the previous chunk's end (the image's start
  // for the first), in units of 10^6 bytes per second; 1,048,576 bytes in 0.5 s gives about 2.10
  // MB/s. It is 0 when the byte count is unknown or no time passed.
  for (const ImageProgress::Chunk &c : p.chunks) {
    const double secs = static_cast<double>(c.endNs - prev) / 1e9;
    const double rate = (c.bytes > 0 && secs > 0) ? static_cast<double>(c.bytes) / secs / 1e6 : 0;
    rates.push_back(rate);
    maxRate = std::max(maxRate, rate);
    prev = c.endNs;
  }
  // With every rate 0, as when the file size is unknown, this keeps the bar heights from dividing
  // by zero; the bars then have no height.
  if (maxRate <= 0) maxRate = 1;
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"progress\" width=\"" + std::to_string(w) +
                  "\" height=\"" + std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " +
                  std::to_string(h) + "\" font-family=\"sans-serif\" font-size=\"10\">";
  s += "<rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" + std::to_string(pw) +
       "\" height=\"" + std::to_string(ph) + "\" fill=\"#fafafa\" stroke=\"#c0c0c0\"/>";
  // Throughput bars, one per chunk, on the right-hand scale.
  prev = p.startNs;
  for (size_t i = 0; i < p.chunks.size(); ++i) {
    const ImageProgress::Chunk &c = p.chunks[i];
    const double x0 = X(prev), x1 = X(c.endNs);
    const double bh = ph * rates[i] / maxRate;
    char tip[160];
    std::snprintf(tip, sizeof tip, "chunk %zu: %llu bytes in %.3f s, %.2f MB/s, %d%%", i + 1,
                  static_cast<unsigned long long>(c.bytes), static_cast<double>(c.endNs - prev) / 1e9, rates[i],
                  c.percent);
    // Shifting by half a pixel and trimming one pixel from the width leaves a gap between
    // neighbouring bars, and the 0.5 minimum keeps a very short chunk visible.
    s += "<rect class=\"chunk\" x=\"" + Num(x0 + 0.5) + "\" y=\"" + Num(top + ph - bh) + "\" width=\"" +
         Num(std::max(0.5, x1 - x0 - 1)) + "\" height=\"" + Num(bh) + "\" fill=\"#9ecae1\"><title>" + tip +
         "</title></rect>";
    prev = c.endNs;
  }
  // The line starts at 0% at the image's start and then has one point per chunk, at its end time
  // and reported percentage.
  std::string points = Num(X(p.startNs)) + "," + Num(Y(0));
  for (const ImageProgress::Chunk &c : p.chunks) points += " " + Num(X(c.endNs)) + "," + Num(Y(c.percent));
  s += "<polyline fill=\"none\" stroke=\"#08519c\" stroke-width=\"2\" points=\"" + points + "\"/>";
  for (int pct : {0, 50, 100})
    s += "<text x=\"" + std::to_string(left - 4) + "\" y=\"" + Num(Y(pct) + 3) + "\" text-anchor=\"end\">" +
         std::to_string(pct) + "%</text>";
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f MB/s", maxRate);
  // The right-hand scale runs from the highest rate at the top to 0 at the bottom, matching the
  // bar heights scaled by maxRate.
  s += "<text x=\"" + std::to_string(left + pw + 4) + "\" y=\"" + std::to_string(top + 8) + "\">" + rate + "</text>";
  s += "<text x=\"" + std::to_string(left + pw + 4) + "\" y=\"" + std::to_string(top + ph) + "\">0</text>";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(h - 10) + "\">" + Seconds(p.startNs) +
       " s</text><text x=\"" + std::to_string(left + pw) + "\" y=\"" + std::to_string(h - 10) +
       "\" text-anchor=\"end\">" + Seconds(endNs) + " s (box time)</text>";
  s += "</svg>";
  return s;
}

// Only the frame whose SVG carries the class "on" is displayed; the script moves that class as the
// slider moves.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#202020;max-width:1100px}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    ".outcome{font-size:1.2em;font-weight:bold;padding:.4em .6em;border-radius:4px}"
    ".ok{background:#e3f4e1;color:#1e5b1a}.fail{background:#fbe3e1;color:#8a1c12}"
    "pre{background:#f6f6f6;padding:.6em;overflow:auto;font-size:12px}"
    "#frames svg.frame{display:none}#frames svg.frame.on{display:block}"
    "#slider{width:100%}.maps{display:flex;flex-wrap:wrap;gap:1em}"
    "#trace{font-family:monospace;font-size:12px;background:#f6f6f6;padding:.6em .6em .6em 4em;"
    "max-height:30em;overflow:auto;white-space:pre}"
    "#trace li::marker{color:#999}";

// The page's script: the slider shows one front, the fragment picks the
// first, the search box filters the trace.
const char kScript[] =
    "window.onerror=function(m){document.body.setAttribute('data-error',String(m));};\n"
    "(function(){\n"
    "var frames=document.querySelectorAll('#frames svg.frame'),slider=document.getElementById('slider');\n"
    "function show(i){i=Math.max(0,Math.min(frames.length-1,i|0));slider.value=i;\n"
    " frames.forEach(function(f,k){f.classList.toggle('on',k===i);});\n"
    " document.getElementById('when').textContent=frames[i].getAttribute('data-t')+' s';\n"
    " document.getElementById('lcd-now').textContent=frames[i].getAttribute('data-lcd');\n"
    " document.body.setAttribute('data-frame',i);}\n"
    "slider.addEventListener('input',function(){show(+slider.value);});\n"
    "var m=/(frame|t)=([0-9.]+)/.exec(location.hash),start=+slider.value;\n"
    "if(m&&m[1]==='frame')start=+m[2];\n"
    "if(m&&m[1]==='t'){start=0;frames.forEach(function(f,k){if(+f.getAttribute('data-t')<=+m[2])start=k;});}\n"
    "if(frames.length)show(start);\n"
    "var search=document.getElementById('search'),lines=document.querySelectorAll('#trace li');\n"
    "search.addEventListener('input',function(){var q=search.value.toLowerCase(),n=0;\n"
    " lines.forEach(function(l){var hit=!q||l.textContent.toLowerCase().indexOf(q)>=0;"
    "l.style.display=hit?'':'none';if(hit)n++;});\n"
    " document.getElementById('matches').textContent=q?n+' of '+lines.length+' lines':'';});\n"
    "document.body.setAttribute('data-ready','1');\n"
    "})();\n";

}  // namespace

// Frame i is kept when the next frame comes at least 1 ms later, and the last frame always is; for
// frames at 0, 0.4 ms and 5 ms, the first is dropped and the other two are kept, so a state that
// lasted under 1 ms is folded into the one after it.
std::vector<Front> FramesForPeople(const std::vector<Front> &frames) {
  std::vector<Front> out;
  for (size_t i = 0; i < frames.size(); ++i)
    if (i + 1 == frames.size() || frames[i + 1].timeNs - frames[i].timeNs >= kShortestShownNs)
      out.push_back(frames[i]);
  return out;
}

std::vector<ImageProgress> ProgressByImage(const ReportInput &in) {
  std::vector<ImageProgress> out;
  // Image starts: the message line naming a file path (the status callback).
  // Frames and display updates are matched by the order they were recorded
  // in: a progress report and the next status text can share a moment.
  std::string last;
  struct Start {
    size_t frame;
    uint64_t timeNs;
    std::string path;
  };
  std::vector<Start> starts;
  // This works on the unthinned frames, because DisplayUpdate::frames counts those; consecutive
  // equal messages are collapsed, so only a change of text can begin an image.
  for (size_t k = 0; k < in.frames.size(); ++k) {
    const std::string m = MessageText(in.frames[k]);
    if (m == last) continue;
    last = m;
    // A start is a message that begins with a backslash and has no line feed; the same path shown
    // again after another text counts as a new start.
    if (!m.empty() && m[0] == '\\' && m.find('\n') == std::string::npos) starts.push_back({k, in.frames[k].timeNs, m});
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    ImageProgress p;
    p.startNs = starts[i].timeNs;
    p.path = starts[i].path;
    // The name after the last backslash, lowercased, is matched against the known image files
    // case-insensitively, and the last match sets the size; the leading backslash ensures that
    // rfind finds one.
    const std::string file = Lower(p.path.substr(p.path.rfind('\\') + 1));
    for (const ReportInput::ImageFile &img : in.images)
      if (Lower(img.name) == file) p.bytes = img.bytes;
    // The frame index where the next image starts; the last image takes every later update.
    const size_t until = i + 1 < starts.size() ? starts[i + 1].frame : SIZE_MAX;
    uint64_t done = 0;
    for (const FrontRecorder::DisplayUpdate &u : in.displayUpdates) {
      // An update is kept when its count of frames includes this image's start frame, at index k
      // (count at least k + 1), and not the next start's frame at index j (count at most j).
      if (u.frames <= starts[i].frame || u.frames > until) continue;
      const int pct = DisplayPercent(u.text);
      if (pct < 0) continue;  // the outcome's error display, not progress
      uint64_t bytes = 0;
      if (p.bytes > 0) {
        // Clamping done to the file's size keeps the subtraction from wrapping once the bytes are
        // used up, and the chunk then gets 0.
        bytes = std::min(kChunkBytes, p.bytes - std::min(p.bytes, done));
        done += bytes;
      }
      p.chunks.push_back({u.timeNs, pct, bytes});
    }
    out.push_back(p);
  }
  return out;
}

std::string ReportHtml(const ReportInput &in) {
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>qfu run: " +
                  XmlEscape(in.outcome) + "</title>\n<style>" + kStyle + "</style></head>\n<body data-ready=\"0\">\n";
  h += "<h1>Update on the simulated box</h1>\n";
  h += "<p class=\"outcome " + std::string(in.success ? "ok" : "fail") + "\">Outcome: " + XmlEscape(in.outcome) +
       "</p>\n<pre class=\"summary\">" + XmlEscape(in.summaryText) + "</pre>\n";

  // ---- the box's front over time ----
  h += "<h2>The box's front</h2>\n";
  const std::vector<Front> frames = FramesForPeople(in.frames);
  // The outcome frame is found by its address within the thinned vector; outcomeIndex stays 0 when
  // there is none.
  const Front *outcome = OutcomeFront(frames);
  size_t outcomeIndex = 0;
  for (size_t i = 0; i < frames.size(); ++i)
    if (&frames[i] == outcome) outcomeIndex = i;
  h += "<p>" + std::to_string(frames.size()) +
       " moments at which the screen or the front panel changed (a state that lasted less than 1 ms of box time, "
       "such as a text half written to the LCD, is folded into the one after it); the slider moves over them in "
       "the box's virtual time. Shown: <b id=\"when\"></b>, LCD <code id=\"lcd-now\"></code></p>\n";
  // The slider's maximum is 0 when there are no frames, so the range stays valid.
  h += "<input type=\"range\" id=\"slider\" min=\"0\" max=\"" +
       std::to_string(frames.empty() ? 0 : frames.size() - 1) + "\" value=\"" + std::to_string(outcomeIndex) +
       "\">\n";
  // A zero-size, absolutely placed SVG holds the character patterns and the icon once, and every
  // frame element refers to them.
  h += "<svg width=\"0\" height=\"0\" style=\"position:absolute\" xmlns=\"http://www.w3.org/2000/svg\" "
       "xmlns:xlink=\"http://www.w3.org/1999/xlink\">" +
       FrontDefs(frames, in.icon) + "</svg>\n<div id=\"frames\">\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    const Front &f = frames[i];
    // The script reads data-t and data-lcd to fill the "Shown" time and LCD text, and compares
    // data-t with a "#t=" fragment.
    h += FrontSvgElement(f, in.icon,
                         "class=\"frame\" data-i=\"" + std::to_string(i) + "\" data-t=\"" + Seconds(f.timeNs) +
                             "\" data-lcd=\"" + XmlEscape(LcdLine(f)) + "\"") +
         "\n";
  }
  h += "</div>\n";

  // ---- progress per image ----
  h += "<h2>Progress</h2>\n";
  const std::vector<ImageProgress> progress = ProgressByImage(in);
  if (progress.empty()) h += "<p>No image was written.</p>\n";
  for (const ImageProgress &p : progress) {
    h += "<h3>" + XmlEscape(p.path) + "</h3>\n<p>";
    if (p.bytes > 0) h += std::to_string(p.bytes) + " bytes in ";
    h += std::to_string(p.chunks.size()) +
         " chunks; the line is the percentage the box reported after each chunk, the bars each chunk's "
         "throughput on the box's clock (hover for figures).</p>\n" +
         ProgressSvg(p) + "\n";
  }

  // ---- flash maps ----
  h += "<h2>Flash map</h2>\n<p>One cell per 16 KB block; hover a cell for its addresses.</p>\n<div class=\"maps\">\n";
  if (in.before) h += "<div>" + FlashMapSvgElement(*in.before, "Before the run") + "</div>\n";
  if (in.after) h += "<div>" + FlashMapSvgElement(*in.after, "After the run") + "</div>\n";
  h += "</div>\n";

  // ---- the trace ----
  h += "<h2>Trace</h2>\n<p><input type=\"search\" id=\"search\" placeholder=\"Search the trace\" size=\"40\"> "
       "<span id=\"matches\"></span></p>\n<ol id=\"trace\">";
  for (const std::string &l : in.trace) h += "<li>" + XmlEscape(l) + "</li>";
  h += "</ol>\n";
  if (!in.generator.empty()) h += "<p class=\"generator\">Written by " + XmlEscape(in.generator) + "</p>\n";
  // The script comes last so that the slider, the frames, the search box and the trace already
  // exist when it runs.
  h += "<script>\n" + std::string(kScript) + "</script>\n</body></html>\n";
  return h;
}

}  // namespace pictures
