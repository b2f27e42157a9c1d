// The launcher page: tabs, the Play and Installations pages with the settings and uninstall dialogs, patch
// notes, the footer's messages and download bar.
// Everything the page knows comes from the native side through the bridge; nothing is kept between runs.
import { showFriends } from "./friends.js";

const bridge = window.ulvenardBridge;
const invoke = bridge.invoke.bind(bridge);
const listen = bridge.listen.bind(bridge);

const pages = ["play", "installations", "patch-notes", "friends"];
// This web view may lack the customisable select; the disclosure picker then stands in for it.
const richSelect = CSS.supports("appearance", "base-select");

const MESSAGE_LIFETIME_MS = 6000;
const STATUS_POLL_MS = 1500;
const SEPARATOR = " · ";
const LOCAL_BUILD = "Local build";

const DEFAULT_THEME = ["earth.png", "orbit"];
// A Map, so that a version text such as "constructor" never finds something of Object's.
const noteThemes = new Map([
  ["0.1.0-alpha", ["earth.png", "orbit"]],
  ["0.1.1-alpha", ["note-icons/heart.png", "warm"]],
  ["0.2.0-alpha", ["note-icons/cave.png", "stone"]],
  ["0.2.1-alpha", ["note-icons/inventory.png", "gold"]],
  ["0.2.2-alpha", ["note-icons/pickaxe.png", "stone"]],
  ["0.2.3-alpha", ["note-icons/chest.png", "gold"]],
  ["0.3.0-alpha", ["note-icons/sapling.png", "forest"]],
  ["0.3.1-alpha", ["note-icons/sun.png", "warm"]],
  ["0.4.0-alpha", ["note-icons/butterfly.png", "forest"]],
  ["0.4.1-alpha", ["note-icons/home.png", "warm"]],
  ["0.4.2-alpha", ["note-icons/winter.png", "ice"]],
  ["0.5.0-alpha", ["note-icons/wheat.png", "gold"]],
  ["0.5.1-alpha", ["note-icons/daisy.png", "forest"]],
  ["0.6.0-alpha", ["moon.png", "ice"]],
  ["0.6.1-alpha", ["note-icons/rocket.png", "orbit"]],
  ["0.7.0-alpha", ["note-icons/multiplayer.svg", "social"]],
  ["0.7.1-alpha", ["note-icons/chat.svg", "social"]],
  ["0.7.2-alpha", ["note-icons/map.png", "orbit"]],
  ["0.7.3-alpha", ["note-icons/stairs.png", "gold"]],
  ["0.8.0-alpha", ["mars.png", "warm"]],
]);

// UTC keeps the shown day the one written in the note, whatever the player's time zone. Made when the
// notes first arrive: its locale data would otherwise load before the page's first command.
let releaseDateFormat;

let status;
let releases = [];
let notes = [];
let catalog;
let archive;
let source;
// The installation the uninstall dialog last asked about.
let pendingRemoval;
let page = "play";
let busy = false;
let offline = false;
let feedbackTimeout;

// ---- Frame ---------------------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// Outside text (a version, a path) inside a line of the page's own words is drawn in an element of its
// own, isolated for direction, so that a right-to-left mark in it cannot turn the words beside it round.
// A line is then a list of parts: the page's own text, or { outside: text }.
function outside(text) {
  return { outside: String(text ?? "") };
}

function fill(node, parts) {
  node.replaceChildren(
    ...parts.map((part) => {
      if (typeof part === "string") return part;
      const isolated = element("bdi", "", part.outside);
      isolated.dir = "auto";
      return isolated;
    }),
  );
}

function plain(parts) {
  return parts.map((part) => (typeof part === "string" ? part : part.outside)).join("");
}

// The row of the last press that started a click. The second click of a double click lands wherever the
// pointer is when it comes, and by then the rows may have been drawn anew with another row under it: a
// click of a double click counts only in the row where the double click began.
let pressedRow;

function action(text, callback, className = "") {
  const button = element("button", className, text);
  button.type = "button";
  button.disabled = busy || status?.running === true;
  button.addEventListener("click", (event) => {
    const row = button.closest("[data-focus-row]")?.dataset.focusRow;
    if (event.detail > 1 && row !== pressedRow) return;
    pressedRow = row;
    callback(event);
  });
  return button;
}

// The native side rejects with its sentence as plain text; an Error (a fault of the page or the
// bridge itself) shows its message rather than "Error: ...".
function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

// The message is a text, or a list of parts where a version or a path is outside text (see `outside`).
function feedback(message, error = false, temporary = false) {
  clearTimeout(feedbackTimeout);
  feedbackTimeout = undefined;
  for (const id of ["feedback", "settings-feedback"]) {
    const line = $(id);
    if (Array.isArray(message)) fill(line, message);
    else line.textContent = String(message);
    line.dataset.kind = error ? "error" : "";
  }
  if (temporary) feedbackTimeout = setTimeout(() => feedback(""), MESSAGE_LIFETIME_MS);
}

// Byte counts can pass 2^53 / 100, and a float quotient rounds 29 of 100 down to 28%: the percentage
// and the megabytes are worked out on whole numbers.
function wholeBytes(value) {
  const number = Math.trunc(Number(value));
  return BigInt(Number.isFinite(number) && number > 0 ? number : 0);
}

function megabytes(bytes) {
  const tenths = (wholeBytes(bytes) + 50000n) / 100000n;
  return `${tenths / 10n}.${tenths % 10n} MB`;
}

function displayProgress(payload) {
  if (!busy) return;
  const { label, bytes, total } = payload ?? {};
  $("download-status").hidden = false;
  $("feedback").hidden = true;
  $("download-label").textContent = label === undefined || label === null ? "" : String(label);
  const bar = $("download-progress");
  const whole = wholeBytes(total);
  if (whole > 0n) {
    const value = wholeBytes(bytes) < whole ? wholeBytes(bytes) : whole;
    bar.max = Number(whole);
    bar.value = Number(value);
    const percent = (value * 100n) / whole;
    $("download-amount").textContent = `${percent}%${SEPARATOR}${megabytes(bytes)} / ${megabytes(total)}`;
  } else {
    bar.removeAttribute("value");
    $("download-amount").textContent = wholeBytes(bytes) > 0n ? megabytes(bytes) : "";
  }
}

function showPage(id) {
  viewChanged();
  page = id;
  for (const each of pages) {
    const shown = each === id;
    $(each).hidden = !shown;
    const tab = $(`tab-${each}`);
    tab.setAttribute("aria-selected", String(shown));
    tab.tabIndex = shown ? 0 : -1;
  }
  window.scrollTo(0, 0);
  showFriends(id === "friends");
  render();
}

function wireTabs() {
  pages.forEach((id, index) => {
    const tab = $(`tab-${id}`);
    tab.addEventListener("click", () => showPage(id));
    tab.addEventListener("keydown", (event) => {
      const next = {
        ArrowRight: pages[(index + 1) % pages.length],
        ArrowLeft: pages[(index + pages.length - 1) % pages.length],
        Home: pages[0],
        End: pages[pages.length - 1],
      }[event.key];
      if (next === undefined) return;
      event.preventDefault();
      showPage(next);
      $(`tab-${next}`).focus();
    });
  });
}

function installed() {
  return Array.isArray(status?.installed_versions) ? status.installed_versions : [];
}

function hasSetting(value) {
  return value === true || value === false;
}

function render() {
  renderPlay();
  renderInstallations();

  $("launcher-version").textContent = status?.launcher_version ?? "";
  const destination = $("destination");
  destination.textContent = status?.parent ?? "";
  destination.title = status?.parent ?? "";
  $("developer-sources").hidden = !status || status.official_downloads === true;
  $("source").textContent = archive || catalog || source || "";
  const startup = status?.launch_at_startup;
  $("startup-setting").hidden = !status || !hasSetting(startup);
  const checkbox = $("launch-at-startup");
  checkbox.checked = startup === true;
  checkbox.disabled = busy || !hasSetting(startup);

  $("open-settings").disabled = !status;
  const locked = busy || !status || status.running === true;
  for (const id of ["choose-destination", "choose-archive", "choose-source", "choose-download", "confirm-uninstall"]) {
    $(id).disabled = locked;
  }
}

async function readStatus() {
  status = await invoke("launcher_status");
  forgetRemovedDamage();
  render();
}

async function refreshReleases() {
  try {
    if (status.official_downloads === true || catalog) {
      releases = await invoke("list_downloads", { catalog: catalog ?? null });
    } else if (archive) {
      releases = await invoke("list_releases", { root: archive });
    } else {
      releases = [];
    }
    if (!Array.isArray(releases)) releases = [];
    offline = false;
  } catch (error) {
    offline = true;
    if (installed().length === 0 && releases.length === 0) throw error;
  }
  render();
}

async function run(task) {
  if (busy) return;
  busy = true;
  render();
  try {
    await task();
  } catch (error) {
    feedback(errorText(error), true);
  } finally {
    busy = false;
    $("download-status").hidden = true;
    $("feedback").hidden = false;
    render();
  }
}

// The start-up action can end early (a failed notes request) while the release list is still on its way;
// the page counts as started once both have been drawn.
async function startUp() {
  let list;
  await run(async () => {
    // index.html keeps the views back until the status has been read, so that the frame alone is drawn first.
    // They show in the same turn as the three requests below go out, so the views' first layout, with a font
    // lookup for every size and weight they draw, comes after those requests rather than before them. A
    // start-up stopped here shows them too, with what they show without a status.
    try {
      await listen("download-progress", (event) => displayProgress(event?.payload));
      await readStatus();
    } finally {
      document.querySelector("main").hidden = false;
    }
    archive = status.archive ?? undefined;
    catalog = status.download_catalog ?? undefined;
    source = status.source ?? undefined;

    // A failed update check is only worth a word once its download had begun.
    const update = invoke("install_launcher_update").catch((error) => {
      if (!$("download-status").hidden) feedback(errorText(error), true);
    });
    list = refreshReleases().catch((error) => feedback(errorText(error), true));
    const notesLoaded = invoke("patch_notes").then((reply) => {
      notes = Array.isArray(reply) ? reply : [];
      renderNotes();
    });
    await Promise.all([update, list, notesLoaded]);
  });
  await list;
  document.documentElement.dataset.startUp = "finished";
}

function pollStatus() {
  if (!status || status.running !== true || busy) return;
  readStatus().catch((error) => feedback(errorText(error), true));
}

// ---- Play page -----------------------------------------------------------------------------------

function hasVersion(entry) {
  return typeof entry?.version === "string" && entry.version !== "";
}

function matches(entry, release) {
  if (entry.version !== release.version) return false;
  if (release.id !== undefined && release.id !== null) {
    return !entry.download_id || entry.download_id === release.id;
  }
  return entry.source === release.source;
}

function latestChoice() {
  const list = installed();
  const release = releases[0];
  const rolling = list.find((entry) => entry.rolling === true);
  let ready;
  if (release) {
    ready =
      list.find((entry) => matches(entry, release) && !entry.problem) ?? list.find((entry) => matches(entry, release));
  } else {
    ready = rolling ?? list.find((entry) => !entry.problem);
  }
  return { release, ready, rolling };
}

function target() {
  const id = status?.play_target;
  if (id === null || id === undefined) return undefined;
  const entry = installed().find((each) => each.id === id);
  return entry && entry.rolling !== true ? entry : undefined;
}

function selectVersion(id) {
  const entry = id === "" ? undefined : installed().find((each) => each.id === id);
  return run(() => chooseTarget(entry));
}

async function chooseTarget(entry) {
  if (entry) {
    await invoke("manage_installation", { action: "select", path: entry.id });
  } else {
    await invoke("manage_installation", { action: "latest", path: null });
  }
  await readStatus();
}

// Each option's label is also kept as parts, with its version and path as outside text.
function pickerOptions(release, ready) {
  const versionOf = (entry) => (hasVersion(entry) ? outside(entry.version) : LOCAL_BUILD);
  const latest = ["Latest release"];
  if (release) latest.push(SEPARATOR, outside(release.version));
  else if (ready) latest.push(SEPARATOR, versionOf(ready));
  const options = [{ id: "", text: plain(latest), parts: latest }];

  const fixed = installed().filter((entry) => entry.rolling !== true);
  const label = (entry) => (hasVersion(entry) ? entry.version : LOCAL_BUILD);
  const counts = new Map();
  for (const entry of fixed) counts.set(label(entry), (counts.get(label(entry)) ?? 0) + 1);
  for (const entry of fixed) {
    const parts = [versionOf(entry)];
    if (counts.get(label(entry)) > 1) parts.push(SEPARATOR, outside(entry.path));
    options.push({ id: entry.id, text: plain(parts), parts, version: entry.version ?? null });
  }
  return options;
}

function optionRow(option) {
  const label = element("span", "version-label", "");
  fill(label, option.parts);
  return [releaseIcon(option.version, "version-icon"), label];
}

function renderPlay() {
  const { release, ready } = latestChoice();
  const selection = target();
  const selected = selection ?? ready;
  const options = pickerOptions(release, ready);

  // Rebuilding an unchanged list would close an open picker and lose the keyboard position in it.
  const select = $("play-target");
  const serialised = JSON.stringify(options);
  if (serialised !== select.dataset.options) {
    for (const option of [...select.querySelectorAll("option")]) option.remove();
    for (const record of options) {
      const option = document.createElement("option");
      option.value = record.id;
      option.append(...optionRow(record));
      select.append(option);
    }
    select.dataset.options = serialised;
  }
  select.value = selection?.id ?? "";
  select.disabled = busy || status?.running === true || !status;
  if (!richSelect) renderVersionPicker(options, select.value, select.disabled);

  const primary = $("primary");
  if (status?.running === true) primary.textContent = "Playing";
  else if (needsRepair(selected)) primary.textContent = "Repair";
  else if (selected) primary.textContent = "Play";
  else primary.textContent = "Update";
  primary.disabled = busy || !status || status.running === true || (!selected && !release && !source);

  let detail = "";
  if (needsRepair(selected)) detail = "Installation needs repair";
  else if (offline) detail = installed().length > 0 ? "Offline · Installed versions available" : "Release catalog unavailable";
  else if (!status) detail = "Checking for releases…";
  const line = $("play-detail");
  line.textContent = detail;
  line.hidden = detail === "";
}

function renderVersionPicker(options, chosenId, disabled) {
  const picker = $("play-target-fallback");
  const summary = $("play-target-summary");
  const chosen = options.find((option) => option.id === chosenId) ?? options[0];
  summary.replaceChildren(...optionRow(chosen));
  summary.setAttribute("aria-label", `Game version: ${chosen.text}`);
  summary.setAttribute("aria-disabled", String(disabled));
  if (disabled) picker.open = false;

  // As with the select: rebuilding an unchanged list would throw the keyboard position in an open picker
  // back, so the items stay and only their state follows.
  const list = $("play-target-versions");
  const serialised = JSON.stringify(options);
  if (serialised !== list.dataset.options) {
    const items = options.map((option) => {
      const item = action(
        "",
        () => {
          viewChanged();
          picker.open = false;
          summary.focus();
          selectVersion(option.id);
        },
        "version-picker-item",
      );
      item.append(...optionRow(option));
      item.dataset.focusRow = option.id;
      return keyed(item, "choose");
    });
    list.replaceChildren(...items);
    list.dataset.options = serialised;
  }
  for (const item of list.children) {
    item.setAttribute("aria-pressed", String(item.dataset.focusRow === chosenId));
    item.disabled = busy || status?.running === true;
  }
}

function useFallbackPicker() {
  const select = $("play-target");
  const picker = $("play-target-fallback");
  const summary = $("play-target-summary");
  select.hidden = true;
  picker.hidden = false;
  $("play-version-label").removeAttribute("for");
  // The engine gives a summary no role of its own for a screen reader: it is the button that opens the list.
  picker.addEventListener("toggle", () => summary.setAttribute("aria-expanded", String(picker.open)));
  summary.addEventListener("click", (event) => {
    if (select.disabled) event.preventDefault();
  });
  document.addEventListener("pointerdown", (event) => {
    if (!picker.contains(event.target)) picker.open = false;
  });
  // Like a menu, the open list closes once the focus has left it (Tab past its last item, or away).
  picker.addEventListener("focusout", (event) => {
    if (!picker.contains(event.relatedTarget)) picker.open = false;
  });
  picker.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !picker.open) return;
    event.preventDefault();
    picker.open = false;
    summary.focus();
  });
}

// The native side's sentence when a file of the build fails its check before the start.
const DAMAGED = / is missing or damaged\. Choose Repair\.$/;

// Installations (by id) that Play found damaged. The status checks sizes only, so a file damaged in place
// still reads as sound there; the page offers Repair for these until a repair or a start succeeds, the build
// leaves the status, or a build is installed in its place. An id is the build's folder, which a fresh
// install of the same version takes again. Forgetting a mark is always safe: Play checks the files before
// every start and marks the build again if they are still damaged.
const damaged = new Set();

function forgetRemovedDamage() {
  const present = new Set(installed().map((entry) => entry.id));
  for (const id of damaged) if (!present.has(id)) damaged.delete(id);
}

// After an install, of a release or of an export (which names no release); drawn again when that changed
// what the page offers.
function forgetInstalledDamage(release) {
  const before = damaged.size;
  for (const entry of installed()) if (!release || matches(entry, release)) damaged.delete(entry.id);
  if (damaged.size !== before) render();
}

function needsRepair(entry) {
  if (!entry) return false;
  return Boolean(entry.problem) || damaged.has(entry.id);
}

async function play(entry, choose = false) {
  if (choose) await chooseTarget(entry);
  feedback("Checking installed files…");
  try {
    await invoke("play_game", { build: entry.id });
  } catch (error) {
    // The player is told to choose Repair, so the page offers it; the status is read again so that the
    // rest of the page is current. The refusal stays the message, whatever that read brings.
    if (DAMAGED.test(errorText(error))) {
      damaged.add(entry.id);
      await readStatus().catch(() => {});
    }
    throw error;
  }
  damaged.delete(entry.id);
  await readStatus();
  feedback("Ulvenard launched.", false, true);
}

async function repair(entry) {
  feedback(["Repairing ", hasVersion(entry) ? outside(entry.version) : "the local build", "…"]);
  let failed = false;
  let failure;
  try {
    await invoke("manage_installation", { action: "repair", path: entry.id });
  } catch (error) {
    failed = true;
    failure = error;
  }
  if (!failed) damaged.delete(entry.id);
  // The repair may have changed files even when it failed, so the rows show what is there now.
  await readStatus();
  if (failed) throw failure;
  feedback("Repair complete.", false, true);
}

// The native side offers no location when the default one beside its record cannot be said in UTF-8; the
// player then picks one in Settings rather than the page inventing a folder.
const NO_LOCATION = "Choose a game install location in Settings.";

function installLocation() {
  if (typeof status.parent !== "string") throw NO_LOCATION;
  return status.parent;
}

async function deploy(release, latest = false) {
  const name = release ? outside(release.version) : "Ulvenard";
  feedback(["Preparing ", name, "…"]);
  let outcome;
  let hasOutcome = false;
  if (status.official_downloads === true || catalog) {
    outcome = await invoke("download_release", {
      catalog: catalog ?? null,
      version: latest || !release ? null : release.version,
      parent: installLocation(),
      repair: false,
    });
    hasOutcome = true;
  } else if (archive && release) {
    outcome = await invoke("switch_release", {
      root: archive,
      version: release.version,
      parent: installLocation(),
      repair: false,
    });
    hasOutcome = true;
  } else {
    await invoke("install_game", { source: source ?? null, parent: installLocation() });
  }
  await readStatus();
  forgetInstalledDamage(release);
  if (latest && hasOutcome) {
    // The installed release plays offline, so a list that cannot be reloaded changes nothing here.
    await refreshReleases().catch(() => {});
  }
  if (outcome?.method === "patch" || outcome?.method === "download_patch") {
    feedback(`Applied a ${megabytes(outcome.patch_bytes)} update.`, false, true);
  } else {
    feedback([name, " is ready to play."], false, true);
  }
}

async function runLatest(choose = false) {
  const { release, ready } = latestChoice();
  if (choose) await chooseTarget(undefined);
  if (needsRepair(ready)) return repair(ready);
  if (ready) return play(ready);
  return deploy(release, true);
}

function runPrimary() {
  return run(() => {
    const selection = target();
    if (selection) return needsRepair(selection) ? repair(selection) : play(selection);
    return runLatest();
  });
}

// ---- Installations page --------------------------------------------------------------------------

// Marks a control with the action it stands for, so that the focus finds it again after a rebuild.
function keyed(control, focusAction) {
  control.dataset.focusAction = focusAction;
  return control;
}

// `title` and a text `description` come from outside (a version, a path) unless the page wrote them; a
// description of the page's own words with a version in them comes as parts (see `outside`).
function installationRow(key, title, description, buttons, latest = false) {
  const row = element("div", latest ? "installation-row latest-row" : "installation-row", "");
  row.dataset.focusRow = key;
  const text = element("div", "setting-text", "");
  const line = element("p", "path", "");
  fill(line, Array.isArray(description) ? description : [outside(description)]);
  line.title = Array.isArray(description) ? plain(description) : description;
  const heading = element("strong", "", title);
  heading.dir = "auto";
  text.append(heading, line);
  const actions = element("div", "row-actions", "");
  actions.append(...buttons);
  row.append(releaseIcon(latest ? undefined : title, "installation-icon"), text, actions);
  return row;
}

// What the uninstall dialog and its message call an installation: its version is outside text.
function removalName(entry, otherwise) {
  if (entry.rolling === true) return "Latest release";
  return hasVersion(entry) ? outside(entry.version) : otherwise;
}

function confirmRemoval(entry) {
  pendingRemoval = entry;
  fill($("uninstall-title"), ["Uninstall ", removalName(entry, "this build"), "?"]);
  $("uninstall-path").textContent = entry.path ?? "";
  const dialog = $("uninstall");
  if (!dialog.open) dialog.showModal();
}

function installActions(entry) {
  const uninstall = keyed(action("Uninstall", () => confirmRemoval(entry)), "uninstall");
  const repairIt = () => run(() => repair(entry));
  if (needsRepair(entry)) return [keyed(action("Repair", repairIt, "small-primary"), "repair"), uninstall];
  return [
    keyed(action("Play", () => run(() => play(entry, true)), "small-primary"), "play"),
    keyed(action("Repair", repairIt), "repair"),
    uninstall,
  ];
}

function latestRow(release, ready, rolling) {
  let description;
  const version = (entry) => outside(entry.version);
  if (release && ready) description = [version(release), `${SEPARATOR}Installed`];
  else if (release && rolling) {
    const held = rolling.version === undefined || rolling.version === null ? LOCAL_BUILD : version(rolling);
    description = [version(release), SEPARATOR, held, " installed"];
  } else if (release) description = [version(release), `${SEPARATOR}Available`];
  else if (ready) description = [hasVersion(ready) ? version(ready) : LOCAL_BUILD, `${SEPARATOR}Installed`];
  else description = ["Release catalog unavailable"];

  let label = "Update";
  if (needsRepair(ready)) label = "Repair";
  else if (ready) label = "Play";
  const first = keyed(action(label, () => run(() => runLatest(true)), "small-primary"), "first");
  if (!release && !ready && !source) first.disabled = true;
  const buttons = [first];
  if (rolling && (rolling !== ready || !needsRepair(rolling))) {
    buttons.push(keyed(action("Repair", () => run(() => repair(rolling))), "repair"));
  }
  if (rolling) buttons.push(keyed(action("Uninstall", () => confirmRemoval(rolling)), "uninstall"));
  return installationRow("latest", "Latest release", description, buttons, true);
}

// Every row of the history, as what builds it and the text the filter compares (in lower case): a row is
// built only when it is drawn (see `drawHistory`).
function historyEntries(rolling) {
  const entries = [];
  const shown = new Set();
  const fixed = installed().filter((entry) => entry.rolling !== true);
  const add = (key, label, build) => entries.push({ key, text: String(label ?? "").toLowerCase(), build });
  releases.forEach((release, index) => {
    // The release's row keeps one key whether it offers the install or shows the first copy, so the focus
    // stays on the row the player acted on when an install or an uninstall changes its form.
    const key = `release ${release.version}`;
    const copies = fixed.filter((entry) => matches(entry, release));
    copies.forEach((copy, place) => {
      shown.add(copy);
      const rowKey = place === 0 ? key : `installation ${copy.id}`;
      add(rowKey, release.version, () => installationRow(rowKey, release.version, copy.path, installActions(copy)));
    });
    if (copies.length > 0) return;
    const throughLatest = index === 0 && rolling !== undefined && matches(rolling, release);
    add(key, release.version, () => {
      const button = action(throughLatest ? "Keep version" : "Install", () => run(() => deploy(release)), "small-primary");
      const description = [throughLatest ? "Installed through Latest release" : "Available to install"];
      return installationRow(key, release.version, description, [keyed(button, "install")]);
    });
  });
  for (const entry of fixed) {
    if (shown.has(entry)) continue;
    const label = hasVersion(entry) ? entry.version : LOCAL_BUILD;
    const key = `installation ${entry.id}`;
    add(key, label, () => installationRow(key, label, entry.path, installActions(entry)));
  }
  return entries;
}

// The history may hold a thousand releases. Only the rows near the window are in the document, with a block
// standing in for each run of the others at a row's height each: with every row in the document, a key that
// brought hundreds of rows back cost the engine their style and layout, several frames on a busy machine, and
// a list changed a slice at a time showed rows the query excludes for seconds. Now a key costs the rows on
// screen, drawn before the next frame. Beyond the window, the first and last rows and the focused row with
// its two neighbours are drawn too, so that Tab and Shift+Tab walk the rows in order, into the list from
// either side and past the drawn part, as through the whole list; and each row tells a screen reader its
// place in the whole list.
let historyAll = [];
// The entries that pass the filter, in order.
let historyShown = [];
// The drawn row of each entry, kept while it stays near the window: a row that stays keeps its focus.
let historyDrawn = new Map();
// The key of the history row that holds the focus (or held it when a rebuild dropped it).
let historyFocus;
// A row's height with the space below it; the first row drawn at a new width measures it.
const ROW_PITCH_GUESS = 67;
let rowPitch = ROW_PITCH_GUESS;
let pitchWidth = 0;
// What the list was last drawn with; a scroll within the drawn rows leaves the document alone.
let historyPlaced;

function renderInstallations() {
  if (page !== "installations") return;
  const { release, ready, rolling } = latestChoice();
  $("latest-installation").replaceChildren(latestRow(release, ready, rolling));
  historyAll = historyEntries(rolling);
  // Every redraw builds its rows anew, each button with the state of now.
  historyDrawn = new Map();
  filterInstallations();
  $("refresh-versions").disabled = busy || !status;
}

function filterInstallations() {
  if (page !== "installations") return;
  const query = $("version-filter").value.trim().toLowerCase();
  historyShown = historyAll.filter((entry) => entry.text.includes(query));
  historyPlaced = undefined;
  const empty = emptyHistoryLine();
  const message = query !== "" ? "No versions match your search." : "No version history is available right now.";
  if (empty.textContent !== message) empty.textContent = message;
  empty.hidden = historyShown.length > 0;
  drawHistory();
}

let historyEmpty;

function emptyHistoryLine() {
  if (!historyEmpty) {
    historyEmpty = element("p", "quiet empty", "");
    historyEmpty.id = "installation-empty";
  }
  return historyEmpty;
}

// The indices of the shown rows that lie within `margin` pixels of the window, as the rows stand now.
function historyRange(list, margin) {
  const top = list.getBoundingClientRect().top;
  const from = Math.max(0, Math.floor((-margin - top) / rowPitch));
  const to = Math.min(historyShown.length, Math.ceil((innerHeight + margin - top) / rowPitch));
  return { from, to: Math.max(from, to) };
}

function drawHistory() {
  if (page !== "installations") return;
  const list = $("installation-list");
  let drawn;
  // A shorter list can scroll the page up, and the first row drawn at a width gives the real row height:
  // either moves the window, so the rows are drawn again until they cover it.
  for (let pass = 0; pass < 4; pass += 1) {
    const seen = historyRange(list, 0);
    if (drawn && seen.from >= drawn.from && seen.to <= drawn.to && !measurePitch(list)) break;
    // A window's height of rows either side, so that a scroll the engine draws before the page has moved
    // the rows still finds rows there.
    drawn = historyRange(list, innerHeight);
    placeHistory(list, drawn);
  }
}

// Whether the row height differs from the one the blocks were sized with (now measured again).
function measurePitch(list) {
  if (list.clientWidth === pitchWidth) return false;
  const row = list.querySelector(":scope > .installation-row");
  if (!row) return false;
  pitchWidth = list.clientWidth;
  const pitch = row.offsetHeight + parseFloat(getComputedStyle(row).marginBottom);
  if (!(pitch > 0) || Math.abs(pitch - rowPitch) < 0.5) return false;
  rowPitch = pitch;
  return true;
}

function placeHistory(list, range) {
  const count = historyShown.length;
  const indices = new Set();
  for (let index = range.from; index < range.to; index += 1) indices.add(index);
  const focused = historyFocus === undefined ? -1 : historyShown.findIndex((entry) => entry.key === historyFocus);
  const near = focused >= 0 ? [focused - 1, focused, focused + 1] : [];
  for (const index of [0, count - 1, ...near]) if (index >= 0 && index < count) indices.add(index);
  const sorted = [...indices].sort((a, b) => a - b);
  const placed = `${rowPitch} ${sorted.join(" ")}`;
  if (placed === historyPlaced) return;
  historyPlaced = placed;
  const nodes = [];
  const drawn = new Map();
  let previous = -1;
  for (const index of sorted) {
    if (index > previous + 1) nodes.push(historyGap(index - previous - 1));
    const entry = historyShown[index];
    const row = historyDrawn.get(entry) ?? entry.build();
    setAttribute(row, "role", "listitem");
    setAttribute(row, "aria-posinset", String(index + 1));
    setAttribute(row, "aria-setsize", String(count));
    drawn.set(entry, row);
    nodes.push(row);
    previous = index;
  }
  if (count > previous + 1) nodes.push(historyGap(count - previous - 1));
  nodes.push(emptyHistoryLine());
  historyDrawn = drawn;
  // A list without rows holds only the empty line, which is no list item.
  if (count > 0) list.setAttribute("role", "list");
  else list.removeAttribute("role");
  placeChildren(list, nodes);
}

function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function historyGap(rows) {
  const gap = element("div", "history-gap", "");
  gap.setAttribute("aria-hidden", "true");
  gap.style.height = `${rows * rowPitch}px`;
  return gap;
}

// Puts `nodes` in `parent` in this order without taking out a node that stays, which would drop its focus.
// The nodes that stay are already in this order.
function placeChildren(parent, nodes) {
  const staying = new Set(nodes);
  for (const child of [...parent.children]) if (!staying.has(child)) child.remove();
  let cursor = parent.firstElementChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextElementSibling;
    else parent.insertBefore(node, cursor);
  }
}

function followHistoryFocus(event) {
  // A dialog opened from a row gives the focus back to it when it closes.
  if (event.target.closest?.("dialog")) return;
  const row = event.target.closest?.("#installation-list > [data-focus-row]");
  historyFocus = row?.dataset.focusRow;
  // The rows beside it come near, so that the next Tab finds them.
  if (row) drawHistory();
}

async function refreshVersions() {
  feedback("Checking for game releases…");
  await refreshReleases();
  if (offline) feedback("Release catalog unavailable.", true);
  else feedback("");
}

async function chooseDestination() {
  const folder = await invoke("choose_folder", { title: "Choose the folder for new Ulvenard installations" });
  if (!folder) return;
  await invoke("manage_installation", { action: "location", path: folder });
  await readStatus();
}

async function changeLaunchAtStartup(enabled) {
  const reply = await invoke("set_launch_at_startup", { enabled });
  status.launch_at_startup = reply;
  feedback(enabled ? "Launch at sign-in enabled." : "Launch at sign-in disabled.", false, true);
}

async function chooseDeveloperSource(kind) {
  const path = await invoke("choose_folder", { title: `Choose an Ulvenard ${kind}`, catalog: kind === "catalog" });
  if (!path) return;
  archive = kind === "archive" ? path : undefined;
  source = kind === "source" ? path : undefined;
  catalog = kind === "catalog" ? path : undefined;
  if (kind === "source") {
    await invoke("install_game", { source: path, parent: installLocation() });
    await readStatus();
    forgetInstalledDamage();
  }
  await refreshReleases();
}

async function uninstallPending() {
  const entry = pendingRemoval;
  $("uninstall").close();
  let failed = false;
  let failure;
  try {
    await invoke("manage_installation", { action: "uninstall", path: entry.id });
  } catch (error) {
    failed = true;
    failure = error;
  }
  // Part of the build may be gone even when the removal failed, so the rows show what is left.
  await readStatus();
  if (failed) throw failure;
  feedback(["Uninstalled ", removalName(entry, "the local build"), "."], false, true);
}

function wireInstallations() {
  $("version-filter").addEventListener("input", () => filterInstallations());
  window.addEventListener("scroll", drawHistory, { passive: true });
  window.addEventListener("resize", drawHistory);
  document.addEventListener("focusin", followHistoryFocus);
  $("refresh-versions").addEventListener("click", () => run(refreshVersions));
  $("choose-destination").addEventListener("click", () => run(chooseDestination));
  $("launch-at-startup").addEventListener("change", (event) => {
    const enabled = event.target.checked;
    run(() => changeLaunchAtStartup(enabled));
  });
  for (const [id, kind] of [
    ["choose-archive", "archive"],
    ["choose-source", "source"],
    ["choose-download", "catalog"],
  ]) {
    $(id).addEventListener("click", () => run(() => chooseDeveloperSource(kind)));
  }
  $("confirm-uninstall").addEventListener("click", () => run(uninstallPending));
}

// ---- Patch notes ---------------------------------------------------------------------------------

function noteTheme(version) {
  return noteThemes.get(version) ?? DEFAULT_THEME;
}

function releaseIcon(version, className) {
  const picture = element("img", className ?? "", "");
  const [path] = noteTheme(version);
  picture.setAttribute("src", path);
  picture.alt = "";
  if (path === "note-icons/butterfly.png") picture.classList.add("butterfly");
  return picture;
}

function appendInline(node, text) {
  text.split("**").forEach((piece, index) => {
    if (index % 2 === 1) node.append(element("strong", "", piece));
    else if (piece !== "") node.append(piece);
  });
}

function noteLines(note) {
  return String(note.text ?? "")
    .trim()
    .split(/\r?\n/);
}

function noteTitle(note) {
  return noteLines(note)[0]
    .replace(/^#+\s*/, "")
    .replace(/^\u{1F4E2}\s*/u, "");
}

// The first note predates the date lines; it was released on the first of November 2026.
const FIRST_RELEASE = "0.1.0-alpha";
const FIRST_RELEASE_DATE = Date.UTC(2026, 10, 1);

function noteDate(note) {
  const found = /^\*\*Release Date:\*\*[^\S\r\n]*(\d{1,2})\/(\d{1,2})\/(\d{4})/m.exec(String(note.text ?? ""));
  if (found) {
    const [, month, day, year] = found.map(Number);
    // setUTCFullYear, unlike Date.UTC, takes years below 100 as written; out-of-range days and
    // months roll over as a calendar does.
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    return date;
  }
  if (note.version === FIRST_RELEASE) return new Date(FIRST_RELEASE_DATE);
  return undefined;
}

function isoDate(date) {
  const pad = (value, width) => String(value).padStart(width, "0");
  return `${pad(date.getUTCFullYear(), 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)}`;
}

function openNote(note) {
  const content = $("note-content");
  content.replaceChildren();
  $("note-version").textContent = note.version;
  const heading = element("h1", "", noteTitle(note));
  heading.id = "note-title";
  content.append(heading);

  let list;
  for (const line of noteLines(note).slice(1)) {
    if (line.trim() === "") {
      list = undefined;
      continue;
    }
    if (/^\s*- /.test(line)) {
      if (!list) {
        list = element("ul", "", "");
        content.append(list);
      }
      const item = element("li", line.startsWith("  ") ? "indented" : "", "");
      appendInline(item, line.trim().slice(2));
      list.append(item);
      continue;
    }
    list = undefined;
    const block = element(/^#+\s/.test(line) ? "h2" : "p", "", "");
    appendInline(block, line.replace(/^#+\s*/, ""));
    content.append(block);
  }

  const dialog = $("note");
  if (!dialog.open) dialog.showModal();
  dialog.scrollTop = 0;
}

function renderNotes() {
  const card = (note) => {
    const [, tone] = noteTheme(note.version);
    const button = element("button", `note-card tone-${tone}`, "");
    button.type = "button";
    const art = element("span", "note-art", "");
    art.append(releaseIcon(note.version));
    const meta = element("span", "note-meta", "");
    meta.append(element("span", "tag", note.version));
    const date = noteDate(note);
    if (date && !Number.isNaN(date.getTime())) {
      releaseDateFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeZone: "UTC" });
      const time = element("time", "quiet", releaseDateFormat.format(date));
      time.dateTime = isoDate(date);
      meta.append(time);
    }
    const copy = element("span", "note-copy", "");
    copy.append(meta, element("strong", "", noteTitle(note)));
    button.append(art, copy);
    button.addEventListener("click", () => openNote(note));
    return button;
  };
  $("recent-notes").replaceChildren(...notes.slice(0, 6).map(card));
  $("all-patch-notes").replaceChildren(...notes.map(card));
}

// ---- Clicks the player did not aim --------------------------------------------------------------

// A click lands wherever the pointer is when the button comes up. When a click has just changed what lies
// under the pointer (another page, a closed picker, a dialog opened or closed), the second click of a
// double click would act on something the player had not yet seen: a dialog's confirmation, or a card that
// the new page put there. Such clicks are dropped before any control hears them. Keys are never dropped: a
// click made by Enter or Space carries no click count.
//
// Presses are judged by when the player made them, never by when the page gets to them: a busy machine or
// a held-up page hands the page a double click's second press long after the first one opened a dialog.
// The engine counts the presses of a series (the event's `detail`) and stamps each with the desktop's own
// time of the press (its `timeStamp`); a press with a count of one begins a series. A click acts only when
// its series began after the last change of view, and, in a dialog, began inside that dialog after it was
// shown: a single click that begins in an open dialog acts at once, and a click of a series begun before
// never does, however late the page handles it.

// Now, on the clock of the events' own stamps. A new event is stamped when it is made; the page's other
// clocks can be stood in for by tests, and the stamps of the player's presses cannot. The desktop's stamps
// run a few milliseconds ahead of the engine's own, so a change the page makes counts as made no earlier than
// any event it has handled so far, whatever the two clocks say.
let lastStamp = -Infinity;

function noteStamp(event) {
  if (event.timeStamp > lastStamp) lastStamp = event.timeStamp;
}

function eventClock() {
  return Math.max(new Event("").timeStamp, lastStamp);
}

// The desktop's double-click time; the slowest of the common defaults.
const DOUBLE_CLICK_MS = 500;

// When the view last changed under the pointer, and each open dialog was shown, on that clock.
let viewChangedAt = -Infinity;
const dialogShownAt = new WeakMap();
// The series of presses the last press belongs to: when its first and its last press were made, the dialog
// its first was made in (none outside one), and whether the view has changed since the page handled its
// first press. The order in which the page handles events tells that exactly; a press the page handles
// after a change may still have been made before it, which only its stamp tells.
let series;

function viewChanged() {
  viewChangedAt = eventClock();
  if (series) series.stale = true;
}

function openDialogOf(node) {
  return node instanceof Element ? node.closest("dialog[open]") : null;
}

function aimed(event) {
  if (event.detail === 0) return true;
  if (!series) return viewChangedAt === -Infinity;
  if (series.stale || series.began < viewChangedAt) return false;
  const dialog = openDialogOf(event.target);
  if (!dialog) return true;
  const shownAt = dialogShownAt.get(dialog);
  return shownAt !== undefined && series.began >= shownAt && series.dialog === dialog;
}

// A dialog counts as shown from the frame that draws it; until then from its opening.
function dialogShown(dialog) {
  const openedAt = eventClock();
  dialogShownAt.set(dialog, openedAt);
  requestAnimationFrame(() => {
    if (dialog.open && dialogShownAt.get(dialog) === openedAt) dialogShownAt.set(dialog, eventClock());
  });
}

// Dialogs open and close from both modules; their open attribute says when.
function watchDialogs(records) {
  for (const record of records) {
    const dialog = record.target;
    if (!(dialog instanceof HTMLDialogElement) || record.attributeName !== "open") continue;
    if (dialog.open === (record.oldValue !== null)) continue;
    if (dialog.open) dialogShown(dialog);
    viewChanged();
  }
}

function guardClicks() {
  window.addEventListener(
    "mousedown",
    (event) => {
      noteStamp(event);
      // A series whose first press the page never saw counts as begun before anything it knows of. The
      // engine may go on counting presses at one place well past the double-click time; a press made that
      // long after the one before it is a click of its own.
      const at = event.timeStamp;
      if (event.detail <= 1 || (series && at - series.last > DOUBLE_CLICK_MS)) {
        series = { began: at, last: at, dialog: openDialogOf(event.target), stale: false };
      } else {
        series ??= { began: -Infinity, last: at, dialog: null, stale: true };
        series.last = at;
      }
    },
    true,
  );
  window.addEventListener(
    "click",
    (event) => {
      noteStamp(event);
      if (aimed(event)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    true,
  );
  new MutationObserver(watchDialogs).observe(document.body, {
    subtree: true,
    attributes: true,
    attributeFilter: ["open"],
    attributeOldValue: true,
  });
  for (const type of ["pointerdown", "mouseup", "keydown", "keyup"]) window.addEventListener(type, noteStamp, true);
  // The Friends module changes its own views (friends or requests) and says so.
  document.addEventListener("viewchange", viewChanged);
}

// ---- Keyboard focus across rebuilds -------------------------------------------------------------

// Lists are rebuilt from state (rows, friend cards, dialog contents), which drops the focused control with
// its old element. Rebuilt controls carry the key of their row (data-focus-row) and their action
// (data-focus-action) inside a region (data-focus-region); when the focus has fallen to the body, it goes
// back to the control with the same keys, else to the same action of the nearest row that is still there
// (the next ones first), else to the region's first control, else to the region's fallback (its heading, or
// a dialog's Close button). One memory for the page and one for each dialog, so closing a dialog returns to
// the control that opened it.
// A control that is never rebuilt but disables or hides itself while its call runs (Play, Refresh, Find
// player, Send, the checkbox) drops the focus in the same way; it gets it back once it is usable again, and a
// control that stays hidden hands it to the one named by its data-focus-replacement.
const focusMemory = new Map();

function focusScope(node) {
  return node.closest("dialog") ?? document;
}

function rowKeys(rows, from, step) {
  const keys = [];
  for (let index = from; index >= 0 && index < rows.length; index += step) {
    if (rows[index].dataset.focusRow !== undefined) keys.push(rows[index].dataset.focusRow);
  }
  return keys;
}

function rememberFocus(event) {
  const control = event.target;
  const scope = focusScope(control);
  const region = control.closest?.("[data-focus-region]");
  const row = control.closest?.("[data-focus-row]");
  if (!region || !row || control.dataset.focusAction === undefined) {
    // Static controls are never rebuilt: the memory holds the control itself.
    if (control instanceof HTMLElement && control !== document.body) focusMemory.set(scope, { control });
    else focusMemory.delete(scope);
    return;
  }
  const rows = focusRows(region);
  const at = rows.indexOf(row);
  focusMemory.set(scope, {
    region,
    row: row.dataset.focusRow,
    action: control.dataset.focusAction,
    next: rowKeys(rows, at + 1, 1),
    previous: rowKeys(rows, at - 1, -1),
  });
}

// A player who moves the focus away on purpose (a click on the page's background) keeps it there.
function forgetFocus(event) {
  const control = event.target;
  if (event.relatedTarget) return;
  queueMicrotask(() => {
    if (usable(control) && !holdsFocus(document.activeElement)) focusMemory.delete(focusScope(control));
  });
}

// Whether a control can hold the focus now: in the document, drawn, and not disabled.
function usable(node) {
  return node.isConnected && !node.disabled && node.getClientRects().length > 0;
}

// Whether the focus is on a control rather than fallen to the body. A closing dialog hands the focus back
// to its opener; when the opener was rebuilt meanwhile, the engine leaves the focus on the closed dialog's
// control, unseen, until it drops it to the body later without a change to watch, so that counts as fallen.
// A control that was disabled or hidden while it had the focus counts as fallen too: the engine moves the
// focus off it only at a later frame.
function holdsFocus(node) {
  if (!(node instanceof HTMLElement) || node === document.body || !usable(node)) return false;
  const dialog = node.closest("dialog");
  return !dialog || dialog.open;
}

// The rows of a region, in the order the player tabs through them; remembering and restoring both read this.
function focusRows(region) {
  return [...region.querySelectorAll("[data-focus-row]")].filter((row) => !row.hidden);
}

function controlsOf(node) {
  return [...node.querySelectorAll("button, input, select, textarea, [data-focus-action]")];
}

// A row that is its own control (an item of the version picker) has nothing inside to look for.
function rowControls(row) {
  return row.matches("[data-focus-action]") ? [row] : controlsOf(row);
}

function restoreFocus() {
  if (holdsFocus(document.activeElement)) return;
  const scope = document.querySelector("dialog[open]") ?? document;
  const memory = focusMemory.get(scope);
  if (memory?.control) {
    restoreControl(memory.control);
    return;
  }
  if (!memory || !memory.region.isConnected || memory.region.getClientRects().length === 0) return;
  const rowsByKey = new Map(focusRows(memory.region).map((row) => [row.dataset.focusRow, row]));
  let target;
  for (const key of [memory.row, ...memory.next, ...memory.previous]) {
    const row = rowsByKey.get(key);
    if (!row) continue;
    const controls = rowControls(row);
    target = controls.find((each) => each.dataset.focusAction === memory.action) ?? controls[0];
    if (target) break;
  }
  target ??= controlsOf(memory.region)[0] ?? $(memory.region.dataset.focusFallback);
  if (!target) return;
  // A control that is only disabled for the running action gets the focus once it is enabled again.
  if (target.disabled) return;
  refocus(target);
}

// The focus put back after a rebuild stays where the player left the page's scroll.
let refocusing = false;

function refocus(control) {
  refocusing = true;
  try {
    control.focus({ preventScroll: true });
  } finally {
    refocusing = false;
  }
}

function restoreControl(control) {
  if (!control.isConnected) return;
  // Hidden: the control that takes its place, if it names one; disabled: wait until it is enabled again.
  if (control.getClientRects().length === 0) {
    const replacement = $(control.dataset.focusReplacement ?? "");
    if (replacement && usable(replacement)) refocus(replacement);
    return;
  }
  if (!control.disabled) refocus(control);
}

// The header and the footer stay over the page while it scrolls, so the engine, which scrolls a control
// just inside the window, may leave it under one of them. The room of the focus ring is kept clear too.
const FOCUS_RING_ROOM = 6;

function revealFocus(event) {
  const control = event.target;
  if (refocusing || !(control instanceof Element) || control.closest("dialog, .topbar, .footer")) return;
  // A press gives the focus where the pointer is; scrolling then would move the control from under it.
  if (!control.matches(":focus-visible")) return;
  const reveal = () => {
    if (document.activeElement !== control || !usable(control)) return;
    const box = control.getBoundingClientRect();
    const top = document.querySelector(".topbar").getBoundingClientRect().bottom + FOCUS_RING_ROOM;
    const bottom = document.querySelector(".footer").getBoundingClientRect().top - FOCUS_RING_ROOM;
    if (box.top < top) window.scrollBy(0, box.top - top);
    else if (box.bottom > bottom) window.scrollBy(0, Math.min(box.bottom - bottom, box.top - top));
  };
  // Now, so that no frame shows it covered, and again before the next frame, after the engine's own scroll.
  reveal();
  requestAnimationFrame(reveal);
}

function keepFocus() {
  document.addEventListener("focusin", revealFocus);
  document.addEventListener("focusin", rememberFocus);
  document.addEventListener("focusout", forgetFocus);
  new MutationObserver(restoreFocus).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "open", "hidden"],
  });
}

// ---- Load ----------------------------------------------------------------------------------------

guardClicks();
keepFocus();
// A few texts can be selected for copying; selecting everything outside a text field would take them all
// together with nothing else, which is no document's selection, so Ctrl+A there selects nothing.
document.addEventListener("keydown", (event) => {
  const field = event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement;
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "a" && !field) event.preventDefault();
});
wireTabs();
if (!richSelect) useFallbackPicker();
$("play-target").addEventListener("change", (event) => {
  // The closing list leaves the pointer over whatever lies under it.
  viewChanged();
  selectVersion(event.target.value);
});
$("primary").addEventListener("click", runPrimary);
$("all-notes").addEventListener("click", () => showPage("patch-notes"));
$("close-note").addEventListener("click", () => $("note").close());
$("open-settings").addEventListener("click", () => $("settings").showModal());
$("close-settings").addEventListener("click", () => $("settings").close());
$("cancel-uninstall").addEventListener("click", () => $("uninstall").close());
wireInstallations();
startUp();
setInterval(pollStatus, STATUS_POLL_MS);
