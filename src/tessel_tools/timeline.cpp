/*
 * Builds a self-contained HTML page that draws each replayed phase as a zoomable timeline of tiles
 * against cycles. TimelineFile::create opens the output and at once writes the page with no
 * phases. add_phase turns one scheduled phase into a JSON object through timeline_phase_data and
 * keeps that text, already escaped for the script element, in phases_. write rebuilds the whole
 * page from kPageHead, a DATA constant holding the snapshot name and every kept phase, and
 * kPageScript, then replaces the file's contents; phases added since the last write reach the file
 * only at the next write.
 */
#include "tessel_tools/timeline.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/display_text.hpp"
#include "tessel_tools/explain.hpp"
#include "tessel_tools/json_writer.hpp"
#include "tessel_tools/output_file.hpp"

namespace tessel_tools {

namespace {

using tessel_codegen::exchange::ExchangeActivityKind;
using tessel_codegen::exchange::ExchangeItemWidth;
using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

// Text inside a <script> element must not close it.
std::string script_safe(const std::string& text) {
  // Copies the text and puts a backslash after every "<" that is followed by "/", so "</script>"
  // becomes "<\/script>". The HTML parser ends a script element at "</", while inside a JavaScript
  // or JSON string "\/" reads back as "/", so string values keep their meaning. A "<" at the very
  // end, or one followed by anything else, is copied as it is.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += '\\';
  }
  return out;
}

// These are the numeric kinds the page script works with. It indexes COLORS and KINDS by this
// code, and it tests for code 1 to draw a bar in the lower, receive half of its row, so the three
// codes must keep this order. A value outside the three enumerators falls through the switch and
// is reported as 0, a send.
int kind_code(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send: return 0;
    case ExchangeActivityKind::Receive: return 1;
    case ExchangeActivityKind::PartnerBusy: return 2;
  }
  return 0;
}

// The page: styles, the canvas, the controls and the script. DATA is filled in where it says so.
constexpr const char* kPageHead = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tessel_replay timeline</title>
<style>
html, body { margin: 0; height: 100%; font: 12px/1.4 system-ui, sans-serif; background: #fff; color: #222; }
#bar { display: flex; gap: 12px; align-items: center; padding: 6px 10px; border-bottom: 1px solid #ccc; flex-wrap: wrap; }
#bar select, #bar button { font: inherit; }
#facts { color: #444; }
.key { display: inline-block; width: 10px; height: 10px; margin: 0 3px 0 8px; vertical-align: -1px; }
#plot { position: absolute; top: 38px; left: 0; right: 0; bottom: 0; }
#canvas { display: block; width: 100%; height: 100%; cursor: grab; }
#tip { position: absolute; pointer-events: none; background: #fffbe6; border: 1px solid #aa9; padding: 4px 6px;
       white-space: pre; display: none; box-shadow: 1px 1px 3px rgba(0,0,0,.2); }
</style>
</head>
<body>
<div id="bar">
  <label>Phase <select id="phase"></select></label>
  <button id="fit" title="Show the whole phase">Fit</button>
  <span id="facts"></span>
  <span><span class="key" style="background:#3b73b9"></span>send<span class="key" style="background:#4a9a4a"></span>receive<span class="key" style="background:#9a9a9a"></span>lent send<span class="key" style="background:#e8590c"></span>chain<span class="key" style="background:#d00000"></span>horizon<span class="key" style="background:#7048e8"></span>lower bound</span>
  <span style="color:#777">wheel: zoom time, shift+wheel: zoom tiles, drag: pan</span>
</div>
<div id="plot"><canvas id="canvas"></canvas><div id="tip"></div></div>
<script>
)page";

// The script reads DATA, fills the phase selector and shows the first phase. For the shown phase
// it groups activity offsets by tile and keeps a view of cycles t0..t1 and rows r0..r1, mapping
// both to canvas pixels. Drawing runs in four passes, one fill colour each: sends, receives and
// partner-busy bars off the chain, then every bar whose transfer is on the chain. The wheel scales
// the view by 1.25 or 0.8 around the pointer, dragging pans, and window.tesselTimeline lets tests
// read where the lines are drawn.
constexpr const char* kPageScript = R"page(
"use strict";
(function () {
  const COLORS = ["#3b73b9", "#4a9a4a", "#9a9a9a"];
  const CHAIN = "#e8590c", HORIZON = "#d00000", BOUND = "#7048e8";
  const KINDS = ["Send", "Receive", "PartnerBusy"];
  const LEFT = 64, TOP = 22;
  const canvas = document.getElementById("canvas");
  const ctx = canvas.getContext("2d");
  const select = document.getElementById("phase");
  const facts = document.getElementById("facts");
  const tip = document.getElementById("tip");
  let phase = null, view = null, byTile = null, chain = null;

  DATA.phases.forEach(function (p, i) {
    const option = document.createElement("option");
    option.value = String(i);
    option.textContent = "phase " + p.phase + " (" + p.position + " of " + DATA.phases.length + ")";
    select.appendChild(option);
  });

  function size() {
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, h = canvas.clientHeight;
    canvas.width = Math.max(1, Math.round(w * ratio));
    canvas.height = Math.max(1, Math.round(h * ratio));
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  }
  function plotWidth() { return Math.max(1, canvas.clientWidth - LEFT - 8); }
  function plotHeight() { return Math.max(1, canvas.clientHeight - TOP); }
  function cycleToX(c) { return LEFT + (c - view.t0) / (view.t1 - view.t0) * plotWidth(); }
  function xToCycle(x) { return view.t0 + (x - LEFT) / plotWidth() * (view.t1 - view.t0); }
  function rowHeight() { return plotHeight() / (view.r1 - view.r0); }
  function tileToY(t) { return TOP + (t - view.r0) * rowHeight(); }

  function choose(index) {
    phase = DATA.phases[index];
    byTile = [];
    for (let t = 0; t < phase.tiles; t++) byTile.push([]);
    const a = phase.a;
    for (let i = 0; i < a.length; i += 6) byTile[a[i]].push(i);
    chain = new Set(phase.chain);
    fit();
    const ratio = phase.bound > 0 ? (phase.horizon / phase.bound).toFixed(3) : "-";
    facts.textContent = phase.transfers + " transfers, " + phase.tiles + " tiles, horizon " + phase.horizon +
        " cycles, lower bound " + phase.bound + " (" + ratio + "), chain of " + phase.chain.length;
  }
  function fit() {
    const end = Math.max(phase.horizon, phase.bound, 1);
    view = { t0: 0, t1: end * 1.02, r0: 0, r1: Math.max(phase.tiles, 1) };
    draw();
  }

  function draw() {
    size();
    const W = canvas.clientWidth, H = canvas.clientHeight;
    ctx.clearRect(0, 0, W, H);
    if (!phase) return;
    const rh = rowHeight();
    const firstRow = Math.max(0, Math.floor(view.r0)), lastRow = Math.min(phase.tiles - 1, Math.ceil(view.r1));
    // Row stripes, so that idle tiles show as empty rows.
    if (rh >= 3) {
      ctx.fillStyle = "#f4f4f4";
      for (let t = firstRow; t <= lastRow; t++) if (t % 2 === 1) ctx.fillRect(LEFT, tileToY(t), plotWidth(), rh);
    }
    const a = phase.a;
    const pad = rh >= 4 ? 1 : 0;
    // Bars grouped by colour: one fill style change per group keeps a full card fast.
    // A tile sends and receives at once: its send side takes the upper half of its row, its receive
    // side the lower half.
    const half = Math.max(0.5, (rh - 2 * pad) / 2);
    for (let pass = 0; pass < 4; pass++) {
      ctx.fillStyle = pass < 3 ? COLORS[pass] : CHAIN;
      for (let t = firstRow; t <= lastRow; t++) {
        const y = tileToY(t) + pad;
        const list = byTile[t];
        for (let k = 0; k < list.length; k++) {
          const i = list[k];
          const onChain = chain.has(a[i + 2]);
          if (pass < 3 ? (onChain || a[i + 1] !== pass) : !onChain) continue;
          if (a[i + 5] < view.t0 || a[i + 3] > view.t1) continue;
          const x0 = cycleToX(a[i + 3]), x1 = cycleToX(a[i + 5]);
          ctx.fillRect(x0, a[i + 1] === 1 ? y + half : y, Math.max(1, x1 - x0), Math.max(1, half));
        }
      }
    }
    // The lower bound and the horizon, over the bars.
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = BOUND;
    line(cycleToX(phase.bound));
    ctx.setLineDash([]);
    ctx.strokeStyle = HORIZON;
    line(cycleToX(phase.horizon));
    axes(W);
  }
  function line(x) {
    if (x < LEFT || x > LEFT + plotWidth()) return;
    ctx.beginPath();
    ctx.moveTo(Math.round(x) + 0.5, TOP);
    ctx.lineTo(Math.round(x) + 0.5, TOP + plotHeight());
    ctx.stroke();
  }
  function axes(W) {
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, W, TOP);
    ctx.fillRect(0, TOP, LEFT, plotHeight());
    ctx.fillStyle = "#222";
    ctx.strokeStyle = "#bbb";
    ctx.lineWidth = 1;
    const span = view.t1 - view.t0;
    const step = Math.pow(10, Math.floor(Math.log10(span / 8)));
    const tick = [1, 2, 5, 10].map(function (m) { return m * step; }).find(function (s) { return span / s <= 10; });
    ctx.textBaseline = "middle";
    for (let c = Math.ceil(view.t0 / tick) * tick; c <= view.t1; c += tick) {
      const x = cycleToX(c);
      ctx.beginPath(); ctx.moveTo(x + 0.5, TOP - 5); ctx.lineTo(x + 0.5, TOP); ctx.stroke();
      ctx.fillText(String(Math.round(c)), x + 2, TOP / 2);
    }
    ctx.fillText("cycles", 4, TOP / 2);
    const rh = rowHeight();
    const every = Math.max(1, Math.ceil(12 / rh));
    for (let t = Math.max(0, Math.ceil(view.r0 / every) * every); t < Math.min(phase.tiles, view.r1); t += every)
      ctx.fillText("tile " + t, 4, tileToY(t) + Math.min(rh, 12) / 2);
  }

  function hit(x, y) {
    if (!phase || x < LEFT || y < TOP) return null;
    const row = view.r0 + (y - TOP) / rowHeight();
    const t = Math.floor(row);
    if (t < 0 || t >= phase.tiles) return null;
    const receiving = row - t >= 0.5;
    const c = xToCycle(x), slack = (view.t1 - view.t0) / plotWidth() * 2;
    let best = null;
    for (const i of byTile[t]) {
      const a = phase.a;
      if ((a[i + 1] === 1) !== receiving) continue;
      if (a[i + 3] - slack > c || c > a[i + 5] + slack) continue;
      // A payload under the pointer wins over the tail of an earlier row; then the later start.
      const inPayload = a[i + 3] <= c && c <= a[i + 4];
      const bestInPayload = best !== null && a[best + 3] <= c && c <= a[best + 4];
      if (best === null || (inPayload && !bestInPayload) ||
          (inPayload === bestInPayload && a[i + 3] > a[best + 3])) best = i;
    }
    return best === null ? { tile: t } : { tile: t, index: best };
  }
  function details(found) {
    if (found.index === undefined) return "tile " + found.tile + (byTile[found.tile].length ? "" : " (idle)");
    const a = phase.a, i = found.index, tr = a[i + 2];
    const dst = phase.dst.slice(phase.dstStart[tr], phase.dstStart[tr + 1]);
    return "transfer " + tr + (chain.has(tr) ? " (on the chain that ends the phase)" : "") +
        "\n" + KINDS[a[i + 1]] + " on tile " + a[i] +
        "\ntiles " + phase.src[tr] + " -> " + dst.join(", ") +
        "\nwords " + phase.words[tr] + (phase.paired[tr] ? " (Paired64)" : " (Word32)") +
        "\ncycles " + a[i + 3] + ".." + a[i + 4] + ", row ends " + a[i + 5];
  }

  let drag = null;
  canvas.addEventListener("mousedown", function (e) { drag = { x: e.clientX, y: e.clientY, view: Object.assign({}, view) }; canvas.style.cursor = "grabbing"; });
  window.addEventListener("mouseup", function () { drag = null; canvas.style.cursor = "grab"; });
  canvas.addEventListener("mousemove", function (e) {
    const r = canvas.getBoundingClientRect(), x = e.clientX - r.left, y = e.clientY - r.top;
    if (drag) {
      const dc = (e.clientX - drag.x) / plotWidth() * (drag.view.t1 - drag.view.t0);
      const dr = (e.clientY - drag.y) / plotHeight() * (drag.view.r1 - drag.view.r0);
      view = { t0: drag.view.t0 - dc, t1: drag.view.t1 - dc, r0: drag.view.r0 - dr, r1: drag.view.r1 - dr };
      tip.style.display = "none";
      draw();
      return;
    }
    const found = hit(x, y);
    if (!found) { tip.style.display = "none"; return; }
    tip.textContent = details(found);
    tip.style.display = "block";
    tip.style.left = Math.min(x + 14, canvas.clientWidth - tip.offsetWidth - 4) + "px";
    tip.style.top = Math.min(y + 14, canvas.clientHeight - tip.offsetHeight - 4) + "px";
  });
  canvas.addEventListener("mouseleave", function () { tip.style.display = "none"; });
  canvas.addEventListener("wheel", function (e) {
    e.preventDefault();
    const r = canvas.getBoundingClientRect();
    const f = e.deltaY > 0 ? 1.25 : 0.8;
    if (e.shiftKey) {
      const at = view.r0 + (e.clientY - r.top - TOP) / rowHeight();
      view.r0 = at - (at - view.r0) * f; view.r1 = at + (view.r1 - at) * f;
    } else {
      const at = xToCycle(e.clientX - r.left);
      view.t0 = at - (at - view.t0) * f; view.t1 = at + (view.t1 - at) * f;
    }
    draw();
  }, { passive: false });
  select.addEventListener("change", function () { choose(Number(select.value)); });
  document.getElementById("fit").addEventListener("click", fit);
  window.addEventListener("resize", draw);

  // For tests and for the console: the shown phase and where its lines are drawn.
  window.tesselTimeline = {
    phases: function () { return DATA.phases.map(function (p) { return p.phase; }); },
    show: function (index) { select.value = String(index); choose(index); },
    // Shows cycles t0..t1 of tiles r0..r1 (r1 excluded), as zoom and pan do.
    zoom: function (t0, t1, r0, r1) { view = { t0: t0, t1: t1, r0: r0, r1: r1 }; draw(); },
    shown: function () { return { phase: phase.phase, horizon: phase.horizon, bound: phase.bound,
                                  horizonX: Math.round(cycleToX(phase.horizon)),
                                  boundX: Math.round(cycleToX(phase.bound)), top: TOP,
                                  bottom: TOP + plotHeight() }; },
    // The middle of the payload of the shown phase's first activity, in canvas coordinates.
    firstBar: function () {
      const a = phase.a;
      if (a.length === 0) return null;
      return { x: (cycleToX(a[3]) + cycleToX(a[4])) / 2, y: tileToY(a[0]) + rowHeight() * (a[1] === 1 ? 0.75 : 0.25),
               transfer: a[2] };
    }
  };
  if (DATA.phases.length > 0) choose(0); else facts.textContent = "no phases";
})();
</script>
</body>
</html>
)page";

}  // namespace

// Encodes one phase as a JSON object of flat number arrays that the script reads by index. The
// src, words and paired arrays have one entry per transfer, at the transfer's number. The
// destinations of all transfers are joined in dst, and dstStart gives the offsets: transfer t's
// destinations run from dst[dstStart[t]] up to dstStart[t+1]. Example: two transfers with
// destinations {4,7} and {2} give dst [4,7,2] and dstStart [0,2,3].
std::string timeline_phase_data(std::size_t position, std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                const PhysicalExchangePhase& result) {
  std::string out = fmt::format("{{\"phase\":{},\"position\":{},\"tiles\":{},\"horizon\":{},\"bound\":{},\"transfers\":{}",
                                problem.phase, position, tile_count, result.horizon, result.endpoint_lower_bound,
                                problem.transfers.size());
  // Activities, six numbers each: tile, kind, transfer, start, payload end, row end.
  out += ",\"a\":[";
  // This is a flag rather than a test of tile == 0, because the first tiles may have no
  // activities, and only the first number written must carry no comma.
  bool first = true;
  for (std::size_t tile = 0; tile < result.activities.size(); ++tile)
    for (const auto& a : result.activities[tile]) {
      // The tile written is the position in result.activities. The script files each six-number
      // group under that row, and reads the kind at +1, the transfer at +2 and the cycles at
      // +3..+5.
      out += fmt::format("{}{},{},{},{},{},{}", first ? "" : ",", tile, kind_code(a.kind), a.transfer, a.start,
                         a.payload_end, a.horizon);
      first = false;
    }
  // dst_start begins with 0 and gains one entry per transfer, so it holds transfers + 1 offsets
  // and dstStart[t + 1] exists for the last transfer too. With no transfers it is just [0].
  std::string src, words, paired, dst, dst_start = "0";
  std::size_t destinations = 0;
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const auto& t = problem.transfers[i];
    const char* comma = i == 0 ? "" : ",";
    src += fmt::format("{}{}", comma, t.source);
    words += fmt::format("{}{}", comma, t.words);
    paired += fmt::format("{}{}", comma, t.width == ExchangeItemWidth::Paired64 ? 1 : 0);
    // One counter serves both as the comma test across all transfers and as the running offset
    // written to dst_start.
    for (const auto& d : t.destinations) dst += fmt::format("{}{}", destinations++ == 0 ? "" : ",", d.tile);
    dst_start += fmt::format(",{}", destinations);
  }
  out += fmt::format("],\"src\":[{}],\"words\":[{}],\"paired\":[{}],\"dst\":[{}],\"dstStart\":[{}],\"chain\":[", src,
                     words, paired, dst, dst_start);
  // The chain lists the transfer numbers that explain_phase reports. The script puts them in a set
  // and draws their bars in the chain colour, after the other three colours.
  const PhaseExplanation explanation = explain_phase(problem, result);
  for (std::size_t i = 0; i < explanation.chain.size(); ++i)
    out += fmt::format("{}{}", i == 0 ? "" : ",", explanation.chain[i].transfer);
  return out + "]}";
}

// Places the phase objects between the head and the script inside the DATA constant. The snapshot
// name goes through json_string and then script_safe here. The phase objects were escaped when
// they were added, so they are joined as they are, one per line. With no phases the array is empty
// and the script shows "no phases".
std::string timeline_page(const std::string& snapshot, const std::vector<std::string>& phases) {
  std::string page = kPageHead;
  page += script_safe(fmt::format("const DATA = {{\"snapshot\":{},\"phases\":[\n", json_string(snapshot)));
  for (std::size_t i = 0; i < phases.size(); ++i) page += (i == 0 ? "" : ",\n") + phases[i];
  page += "\n]};\n";
  page += kPageScript;
  return page;
}

// Writes the page right after opening, so a path that cannot be written fails here, before any
// phase runs. The file then holds a page with no phases until the next write. An open failure is
// kept as the cause under the create context; a write failure keeps its causes under that context
// in place of its own message.
Result<TimelineFile> TimelineFile::create(const std::string& path, const std::string& snapshot,
                                          const std::vector<std::string>& inputs) {
  const std::string context = fmt::format("create timeline {}", support::display_path(path));
  auto file = open_output_file(path, inputs);
  if (!file) return std::unexpected(caused_by(context, std::move(file).error()));
  TimelineFile timeline(path, std::move(*file), snapshot);
  if (auto written = timeline.write(); !written) return std::unexpected(RunError{context, written.error().causes});
  return timeline;
}

void TimelineFile::add_phase(std::size_t position, std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                             const PhysicalExchangePhase& result) {
  // The text is escaped once here, so each write only joins the stored texts.
  phases_.push_back(script_safe(timeline_phase_data(position, tile_count, problem, result)));
}

// The whole page is rebuilt and written each time rather than appended to, since the phases sit
// inside the DATA constant ahead of the script.
Result<void> TimelineFile::write() const {
  const std::string page = timeline_page(snapshot_, phases_);
  errno = 0;
  // Truncating first means that a page shorter than the one already in the file leaves no stale
  // tail. errno is cleared beforehand, and when neither call leaves an errno the message falls
  // back to EIO.
  if (::ftruncate(file_.get(), 0) != 0 || !write_at(file_.get(), page, 0)) {
    // errno is saved right after the failing call, before fmt::format and display_path run, since
    // they may set errno themselves.
    const int saved = errno;
    return std::unexpected(RunError{fmt::format("write timeline {}", support::display_path(path_)),
                                    {std::strerror(saved != 0 ? saved : EIO)}});
  }
  return {};
}

}  // namespace tessel_tools
