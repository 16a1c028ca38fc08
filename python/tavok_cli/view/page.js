// The page of tavok view: Leaflet maps in pixel coordinates whose tiles the server renders.
// An image gets two synchronised maps (overlaid with a slider, or side by side) and the tree
// controls; a block file gets one map and its outlines. body[data-state] is "ready" once the
// figures and every shown tile have arrived.
'use strict';

const $ = (id) => document.getElementById(id);
const LAYER_NAMES = { image: 'image', rendering: 'rendering', map: 'block map' };
const TILE_URL = 'api/tile/{z}/{x}/{y}.png?';

async function request(url, options) {
  const response = await fetch(url, options);
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

function showError(error) {
  $('error').textContent = error ? String(error.message || error) : '';
}

const panes = [];
let figuresPending = false;
// For scripts that drive the page (the tests): its Leaflet maps, left first.
window.tavokView = { maps: () => panes.map((pane) => pane.map) };

function updateState() {
  const busy = figuresPending || panes.some((pane) => pane.loading);
  document.body.dataset.state = busy ? 'busy' : 'ready';
}

// A map whose picture is one tile layer at a time; a new layer replaces the old one once its
// tiles have arrived, so the picture never goes blank.
class Pane {
  constructor(element, info) {
    this.info = info;
    this.bounds = L.latLngBounds([-info.rows, 0], [0, info.columns]);
    this.map = L.map(element, {
      crs: L.CRS.Simple,
      minZoom: info.min_zoom - 2,
      maxZoom: info.max_zoom,
      zoomSnap: 1,
      zoomAnimation: false,
      fadeAnimation: false,
      attributionControl: false,
    });
    this.layers = [];
    this.url = null;
    this.loading = false;
    panes.push(this);
  }

  show(url, className) {
    if (url === this.url) return;
    this.url = url;
    const layer = L.tileLayer(url, {
      bounds: this.bounds,
      minNativeZoom: this.info.min_zoom,
      maxNativeZoom: this.info.max_zoom,
      maxZoom: this.info.max_zoom,
      minZoom: this.info.min_zoom - 2,
      noWrap: true,
      keepBuffer: 1,
      className: 'layer-' + className,
    });
    layer.on('loading', () => { this.loading = true; updateState(); });
    layer.on('load', () => {
      if (layer !== this.layers[this.layers.length - 1]) return;
      this.layers.slice(0, -1).forEach((old) => old.remove());
      this.layers = [layer];
      this.loading = false;
      updateState();
    });
    this.layers.push(layer);
    layer.addTo(this.map);
  }
}

function synchronise(first, second) {
  let moving = false;
  const follow = (leader, follower) => leader.map.on('move zoom', () => {
    if (moving) return;
    moving = true;
    follower.map.setView(leader.map.getCenter(), leader.map.getZoom(), { animate: false });
    moving = false;
  });
  follow(first, second);
  follow(second, first);
}

function fillFigures(rows) {
  const table = $('figures');
  table.replaceChildren();
  for (const [id, name, value] of rows) {
    const row = table.insertRow();
    const header = document.createElement('th');
    header.textContent = name;
    row.appendChild(header);
    const cell = row.insertCell();
    cell.id = 'figure-' + id;
    cell.textContent = value;
  }
}

// The tree's fields by the names that the server's messages give them.
const TREE_FIELDS = {
  'pixels-per-block': 'pixels per block (p)',
  'blocks-per-block': 'blocks per block (b)',
  'threshold-number': 'threshold (t)',
};

// What keeps a field from being sent: '' while it is empty (a number being typed), a message
// naming it while its value lies outside its range, null when it can be sent.
function fieldProblem(field, name) {
  if (field.value === '') return '';
  if (field.checkValidity()) return null;
  if (field.validity.stepMismatch) return `${name} must be a whole number, not ${field.value}`;
  const range = field.max === '' ? `be at least ${field.min}` : `lie between ${field.min} and ${field.max}`;
  return `${name} must ${range}, not ${field.value}`;
}

const bytes = (count) => count.toLocaleString('en') + ' B';

// ---- an image: the tree controls, two maps to compare, the save button ----

function startImage(info) {
  $('subtitle').textContent = `image ${info.columns} × ${info.rows}, ${info.channels} channel(s)`
    + (info.conversion ? `; ${info.conversion}` : '');
  $('subtitle').title = info.name;
  ['tree-controls', 'compare-controls', 'save-controls'].forEach((id) => { $(id).hidden = false; });
  $('compare').hidden = false;
  $('output').textContent = info.output;
  $('lossless-control').hidden = !info.lossless_available;
  const start = info.parameters;
  $('threshold').value = start.t;
  $('threshold-number').value = start.t;
  $('threshold-shown').textContent = start.t;
  $('pixels-per-block').value = start.p;
  $('blocks-per-block').value = start.b;
  $('lossless').checked = start.lossless;
  for (const [select, chosen] of [['left-layer', 'image'], ['right-layer', 'map']]) {
    for (const layer of info.layers) $(select).add(new Option(LAYER_NAMES[layer], layer, false, layer === chosen));
  }

  const left = new Pane($('map-left'), info);
  const right = new Pane($('map-right'), info);
  synchronise(left, right);
  let applied = null; // the parameters of the figures shown, which the tiles use

  function wanted() {
    const parameters = new URLSearchParams({
      p: $('pixels-per-block').value, b: $('blocks-per-block').value, t: $('threshold-number').value,
    });
    if ($('lossless').checked) parameters.set('lossless', '1');
    return parameters.toString();
  }

  function showLayers() {
    if (applied === null) return;
    for (const [pane, select] of [[left, 'left-layer'], [right, 'right-layer']]) {
      const layer = $(select).value;
      pane.show(TILE_URL + 'layer=' + layer + (layer === 'image' ? '' : '&' + applied), layer);
    }
  }

  function arrange() {
    const overlaid = document.querySelector('input[name="arrangement"]:checked').value === 'overlaid';
    $('maps').className = overlaid ? 'overlaid' : '';
    $('compare').hidden = !overlaid;
    $('map-right').style.clipPath = overlaid ? `inset(0 0 0 ${$('compare').value}%)` : 'none';
    for (const pane of panes) pane.map.invalidateSize({ pan: false });
    // The panes change size: fit the image again, so that each shows all of it (the right one
    // follows the left).
    left.map.fitBounds(left.bounds);
  }
  window.addEventListener('resize', arrange);

  // One request for figures at a time; changes made meanwhile are sent when it returns.
  let next = null;
  async function sendFigures() {
    const parameters = next;
    next = null;
    figuresPending = true;
    updateState();
    try {
      const figures = await request('api/figures?' + parameters);
      showError(null);
      applied = parameters;
      showImageFigures(figures);
      showLayers();
    } catch (error) {
      showError(error);
    } finally {
      figuresPending = next !== null;
      if (next !== null) sendFigures(); else updateState();
    }
  }
  // A field being typed in may be empty or out of range for a moment: nothing is asked of the
  // server until every field holds a value it accepts.
  function changed() {
    const problem = Object.entries(TREE_FIELDS).map(([id, name]) => fieldProblem($(id), name))
      .find((found) => found !== null);
    if (problem !== undefined) {
      showError(problem);
      return;
    }
    const pending = next !== null || figuresPending;
    next = wanted();
    if (!pending) sendFigures();
  }

  $('threshold').addEventListener('input', () => {
    $('threshold-number').value = $('threshold').value;
    $('threshold-shown').textContent = $('threshold').value;
    changed();
  });
  $('threshold-number').addEventListener('change', () => {
    $('threshold').value = $('threshold-number').value;
    $('threshold-shown').textContent = $('threshold-number').value;
    changed();
  });
  for (const id of ['pixels-per-block', 'blocks-per-block', 'lossless']) $(id).addEventListener('change', changed);
  $('lossless').addEventListener('change', () => {
    $('threshold').disabled = $('threshold-number').disabled = $('lossless').checked;
  });
  $('left-layer').addEventListener('change', showLayers);
  $('right-layer').addEventListener('change', showLayers);
  document.querySelectorAll('input[name="arrangement"]').forEach((radio) => radio.addEventListener('change', arrange));
  $('compare').addEventListener('input', arrange);
  $('save').addEventListener('click', async () => {
    $('saved').textContent = 'saving…';
    try {
      const saved = await request('api/save?' + applied, { method: 'POST' });
      $('saved').textContent = `Saved ${saved.saved}: ${bytes(saved.file_bytes)}`;
    } catch (error) {
      $('saved').textContent = '';
      showError(error);
    }
  });

  arrange();
  next = wanted();
  sendFigures();
}

function showImageFigures(figures) {
  const nodes = figures.nodes;
  fillFigures([
    ['file-bytes', 'block file', bytes(figures.file_bytes)],
    ['raw-bytes', 'image', bytes(figures.raw_bytes)],
    ['ratio', 'ratio', figures.ratio.toFixed(2) + ':1'],
    ['psnr', 'PSNR', figures.psnr_text],
    ['constant', 'constant blocks', nodes.constant],
    ['pixel', 'pixel blocks', nodes.pixel],
    ['internal', 'internal nodes', nodes.internal],
    ['canvas', 'canvas', `${figures.canvas} × ${figures.canvas}`],
    ['depth', 'depth', figures.depth],
    ['seconds', 'build', (figures.seconds * 1000).toFixed(0) + ' ms'],
  ]);
  $('command').textContent = figures.command;
}

// ---- a block file: one map, the outlines on request ----

function startBlockFile(info) {
  const facts = info.figures;
  $('subtitle').textContent = info.area === 'image'
    ? `block file of an image of ${info.columns} × ${info.rows}`
    : `block file of a canvas of ${info.columns} × ${info.rows} (it does not name its image)`;
  $('subtitle').title = info.name;
  $('outline-controls').hidden = false;
  $('map-right').remove();
  const rows = [
    ['file-bytes', 'file', bytes(facts.file_bytes)],
    ['canvas', 'canvas', `${facts.resolution} × ${facts.resolution}`],
    ['channels', 'channels', facts.channels],
    ['pixels-per-block', 'pixels per block', facts.pixels_per_block],
    ['blocks-per-block', 'blocks per block', facts.blocks_per_block],
    ['depth', 'depth', facts.depth],
    ['constant', 'constant blocks', facts.nodes.constant],
    ['pixel', 'pixel blocks', facts.nodes.pixel],
    ['internal', 'internal nodes', facts.nodes.internal],
    ['empty', 'empty blocks', facts.nodes.empty],
    ['ratio', 'ratio', facts.ratio.toFixed(2) + ':1'],
  ];
  if (facts.image) {
    rows.push(['image', 'image', `${facts.image.width} × ${facts.image.height}`]);
    rows.push(['threshold', 'threshold', facts.image.split_rule === 'exact' ? 'lossless' : Number(facts.image.color_threshold.toPrecision(7))]);
  }
  fillFigures(rows);
  const pane = new Pane($('map-left'), info);
  const showTiles = () => pane.show(TILE_URL + ($('outlines').checked ? 'outlines=1' : ''), 'rendering');
  $('outlines').addEventListener('change', showTiles);
  pane.map.fitBounds(pane.bounds);
  showTiles();
}

(async () => {
  try {
    const info = await request('api/info');
    const base = info.name.split(/[\\/]/).pop();
    $('title').textContent = base;
    $('title').title = info.name;
    document.title = base + ' · tavok view';
    if (info.mode === 'image') startImage(info); else startBlockFile(info);
    updateState();
  } catch (error) {
    showError(error);
  }
})();
