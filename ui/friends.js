// The Friends page and its two dialogs: the player's own card, friends with their presence, friend
// requests, the player search, profiles with the edit form, direct messages, and the count badge on the tab.
// Every piece of data is the Friends service's own reply, passed through by friends_request; only the
// members named here are read, each with the default that stands in when it is missing.

const bridge = window.ulvenardBridge;
const invoke = bridge.invoke.bind(bridge);

const FRIENDS_POLL_MS = 25000;
const CONVERSATION_POLL_MS = 10000;
const SEPARATOR = " · ";
const CONNECTED = "Connected to Ulvenard Friends";
const CONNECTING = "Connecting to Ulvenard Friends…";
const LOADING_PROFILE = "Friends is loading your profile.";
const INCOMPLETE_REPLY = "Ulvenard Friends sent an incomplete reply.";

const avatars = [
  { id: "grass", picture: "friends-icons/grass.png", name: "Summer Grass" },
  { id: "stone", picture: "friends-icons/stone.png", name: "Stone" },
  { id: "gold", picture: "friends-icons/gold.png", name: "Gold Block" },
  { id: "mars", picture: "mars.png", name: "Mars" },
  { id: "earth", picture: "earth.png", name: "Earth" },
  { id: "moon", picture: "moon.png", name: "Moon" },
  { id: "sun", picture: "friends-icons/sun.png", name: "Sun" },
];
const AUDIENCES = [
  ["friends", "Friends only"],
  ["public", "Public"],
];
// The edit form's fields, in the order they are shown and sent.
const SETTINGS_FIELDS = ["name", "avatar", "title", "badge", "icon_border", "profile_border", "activity_audience", "stats_audience"];

// Each formatter is made when it is first used: making one loads its locale data, which took longer than
// the rest of this module and would hold back the page's first command.
function madeOnFirstUse(make) {
  let made;
  return () => (made ??= make());
}

// Profile creation is a calendar day, the same everywhere; message times are the player's own clock.
const profileDate = madeOnFirstUse(
  () => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeZone: "UTC" }),
);
const messageTime = madeOnFirstUse(
  () => new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "short" }),
);
const numbers = madeOnFirstUse(() => new Intl.NumberFormat());
const names = madeOnFirstUse(() => new Intl.Collator(undefined, { sensitivity: "base" }));

let visible = false;
let social;
// Maps keyed by player identity, so that an identity such as "__proto__" is only ever a key.
let unread = new Map();
let incomingCount = 0;
let notificationRevision = 0;
let notificationRequest;
let section = "list";
let refreshing = false;
// How many snapshots have been asked for, so that a reply tells whether it was asked after a change.
let snapshotsAsked = 0;
let mutating = false;
// Players whose request has been answered (or is being answered), each with the snapshots asked by then.
// Their rows stay drawn from the list before the answer until a snapshot asked after it is drawn, and a
// press on such a row (the second click of a double click, say) would answer the same request again. A
// player leaves this map once such a snapshot is drawn, which takes down every button of the rows before
// it; a click the page handles later on one of those buttons is dropped (see changeRequest).
const answered = new Map();
let searching = false;
let profileRequest = 0;
let conversation;

// ---- Helpers -------------------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function node(tag, text, className) {
  const made = document.createElement(tag);
  if (text) made.textContent = text;
  if (className) made.className = className;
  return made;
}

// Text from outside the page (names, activities, messages, codes) in an element of its own, isolated for
// direction, so that a right-to-left override in it cannot turn round the page's own text beside it.
function outside(tag, value, className) {
  const made = node(tag, value, className);
  made.dir = "auto";
  return made;
}

// The row of the last press that started a click. The second click of a double click lands wherever the
// pointer is when it comes, and by then the list may have been drawn anew with another player's row under
// it: a click of a double click counts only in the row where the double click began.
let pressedRow;

function rowOf(control) {
  return control.closest("[data-focus-row]")?.dataset.focusRow;
}

// `focusAction` names what the button does in its row, so that the focus finds it again after a rebuild.
function button(text, callback, className, focusAction) {
  const made = node("button", text, className);
  made.type = "button";
  made.addEventListener("click", (event) => {
    const row = rowOf(made);
    if (event.detail > 1 && row !== pressedRow) return;
    pressedRow = row;
    callback(event);
  });
  if (focusAction) made.dataset.focusAction = focusAction;
  return made;
}

function feedback(id, text, error = false) {
  const line = $(id);
  line.textContent = text;
  line.dataset.kind = error ? "error" : "";
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value) {
  return typeof value === "string" ? value : "";
}

// A count from a reply: anything that is not a number counts as none.
function count(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// A number of things (unread messages, friend requests) is a whole number of at least zero, exact as a
// number of this script; anything else (negative, fractional, past exact counting) counts as none, so no
// badge shows a count that cannot be.
function tally(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function list(value) {
  return Array.isArray(value) ? value.filter(isObject) : [];
}

// The native side rejects with the service's or its own sentence as plain text.
function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function api(op, fields = {}) {
  return invoke("friends_request", { action: { op, ...fields } });
}

function hasSelf() {
  return isObject(social) && isObject(social.self);
}

function noRelation(profile) {
  return profile.state === undefined || profile.state === null || profile.state === "";
}

function friendCode(code) {
  const value = text(code);
  if (value === "") return "";
  return `${value.slice(0, 4)}-${value.slice(4)}`;
}

// The presence text as the parts it is drawn from: the player's own activity is outside text.
function presence(profile) {
  if (profile.activity_visible !== false && profile.online === true && text(profile.activity) !== "") {
    return [`Online${SEPARATOR}`, { outside: text(profile.activity) }];
  }
  return [activity(profile)];
}

// Parts of a line as nodes: plain text, or outside text in an isolating element of its own.
function parts(pieces) {
  return pieces.map((piece) =>
    typeof piece === "string" ? piece : outside("bdi", piece.outside, piece.className),
  );
}

// The player's own code, to give to others: it can be selected, and the click that ends a drag over it
// belongs to the selection it made, not to the card around it.
function codeText(code) {
  return { outside: friendCode(code), className: "friend-code" };
}

// Where between the characters of `textNode` a point across it falls: the nearest boundary to `x`.
function boundaryAt(textNode, x) {
  const range = document.createRange();
  let best = 0;
  let distance = Infinity;
  for (let offset = 0; offset <= textNode.length; offset += 1) {
    range.setStart(textNode, 0);
    range.setEnd(textNode, offset);
    const edge = offset === 0 ? range.getBoundingClientRect().left : range.getBoundingClientRect().right;
    if (Math.abs(edge - x) < distance) {
      distance = Math.abs(edge - x);
      best = offset;
    }
  }
  return best;
}

// The engine starts no selection inside a button, and the own card is one: a drag across the code selects
// what it passes over, as a drag over text elsewhere does.
function selectByDrag(code) {
  code.addEventListener("pointerdown", (event) => {
    const textNode = code.firstChild;
    if (event.button !== 0 || !(textNode instanceof Text)) return;
    // The press is the selection's alone: the engine's own handling of it in a button would hold the
    // keyboard until another press, so Ctrl+C after the drag would reach nothing.
    event.preventDefault();
    const from = boundaryAt(textNode, event.clientX);
    getSelection().collapse(textNode, from);
    const extend = (at) =>
      getSelection().setBaseAndExtent(textNode, from, textNode, boundaryAt(textNode, at.clientX));
    const follow = (move) => {
      // A release the page never saw (outside the window) ends the drag as well.
      if ((move.buttons & 1) === 0) return stop();
      extend(move);
    };
    // The release ends the selection where it happens: the moves before it may have been folded into fewer.
    function stop(release) {
      document.removeEventListener("pointermove", follow);
      document.removeEventListener("pointerup", stop);
      if (release?.type === "pointerup") extend(release);
    }
    document.addEventListener("pointermove", follow);
    document.addEventListener("pointerup", stop);
  });
}

function keepSelectingClicks(container) {
  for (const code of container.querySelectorAll(".friend-code")) {
    if (code.closest("button")) selectByDrag(code);
    code.addEventListener("click", (event) => {
      const selection = getSelection();
      if (!selection.isCollapsed && code.contains(selection.anchorNode)) event.stopPropagation();
    });
  }
}

function activity(profile) {
  if (profile.activity_visible === false) return "Activity private";
  if (profile.online === true) {
    const doing = text(profile.activity);
    return doing === "" ? "Online" : `Online${SEPARATOR}${doing}`;
  }
  const seen = count(profile.last_seen);
  if (seen === 0) return "Offline";
  const minutes = Math.max(0, Math.floor((Date.now() / 1000 - seen) / 60));
  if (minutes < 1) return "Last seen just now";
  if (minutes < 60) return `Last seen ${minutes} min ago`;
  if (minutes < 1440) return `Last seen ${Math.floor(minutes / 60)} hr ago`;
  return `Last seen ${Math.floor(minutes / 1440)} days ago`;
}

function cosmetic(profile, slot) {
  const worn = isObject(profile.cosmetics) ? profile.cosmetics[slot] : undefined;
  return isObject(worn) ? worn : {};
}

function borderOf(profile, slot) {
  const id = cosmetic(profile, slot).id;
  return id === undefined || id === null ? "" : String(id);
}

function avatar(profile) {
  const picture = node("img", "", "friend-avatar");
  const chosen = avatars.find((each) => each.id === profile.avatar) ?? avatars.find((each) => each.id === "earth");
  picture.setAttribute("src", chosen.picture);
  picture.alt = "";
  picture.dataset.border = borderOf(profile, "icon_border");
  return picture;
}

// `detail` is a text, or a list of parts (see `parts`).
function playerCard(profile, detail, actions = [], clickable = true) {
  const row = node("div", "", "friend-row");
  row.dataset.border = borderOf(profile, "profile_border");
  row.dataset.focusRow = text(profile.id) || text(profile.code);
  const identity = clickable
    ? button("", () => openProfile(profile), "friend-identity", "profile")
    : node("div", "", "friend-identity");

  const name = node("span", "", "friend-name");
  name.append(outside("strong", text(profile.name) || "Explorer"));
  for (const slot of ["title", "badge"]) {
    const label = text(cosmetic(profile, slot).name);
    if (label !== "") name.append(outside("span", label, "friend-badge"));
  }
  const labels = node("span", "", "friend-labels");
  const line = node("span", "", profile.online === true ? "friend-online" : "quiet");
  line.append(...parts(Array.isArray(detail) ? detail : [detail]));
  labels.append(name, line);
  identity.append(avatar(profile), labels);

  const buttons = node("div", "", "friend-actions");
  buttons.append(...actions);
  row.append(identity, buttons);
  return row;
}

function unreadFrom(profile) {
  return unread.get(profile.id) ?? 0;
}

function messageButton(friend, handler = () => openMessages(friend)) {
  const waiting = unreadFrom(friend);
  const made = button("", handler, "friend-message-action", "message");
  const icon = node("img", "", "friend-message-icon");
  icon.setAttribute("src", waiting > 0 ? "friends-icons/chat-unread.png" : "friends-icons/chat.png");
  icon.alt = "";
  made.append(icon, node("span", "Message"));
  let label = `Message ${text(friend.name)}`;
  if (waiting > 0) {
    made.classList.add("has-unread");
    made.append(node("span", waiting > 99 ? "99+" : String(waiting), "friend-unread-count"));
    label += waiting === 1 ? ", 1 unread message" : `, ${waiting} unread messages`;
  }
  made.setAttribute("aria-label", label);
  return made;
}

// ---- Badge and notifications ---------------------------------------------------------------------

function renderNotificationBadge() {
  let messages = 0;
  for (const waiting of unread.values()) messages += waiting;
  const total = messages + incomingCount;
  const badge = $("friends-tab-badge");
  badge.textContent = total > 99 ? "99+" : String(total);
  badge.hidden = total === 0;

  const parts = [];
  if (messages > 0) parts.push(`${messages} unread message${messages === 1 ? "" : "s"}`);
  if (incomingCount > 0) parts.push(`${incomingCount} incoming friend request${incomingCount === 1 ? "" : "s"}`);
  $("tab-friends").setAttribute("aria-label", parts.length === 0 ? "Friends" : `Friends, ${parts.join(" and ")}`);
}

function unreadCounts(value) {
  const counts = new Map();
  if (isObject(value)) {
    for (const [id, waiting] of Object.entries(value)) counts.set(id, tally(waiting));
  }
  return counts;
}

// Callers meanwhile share the request in flight. Counts the service worked out before a local change (a
// respond with its entries, a read mark) would undo that change, so such a reply is dropped.
function refreshNotifications() {
  if (notificationRequest) return notificationRequest;
  const revision = notificationRevision;
  notificationRequest = api("notifications")
    .then(
      (reply) => {
        if (notificationRevision !== revision) return;
        unread = unreadCounts(reply?.unread);
        incomingCount = tally(reply?.incoming);
        renderNotificationBadge();
        if (visible) render();
      },
      () => {},
    )
    .finally(() => {
      notificationRequest = undefined;
    });
  return notificationRequest;
}

// ---- The page ------------------------------------------------------------------------------------

function incomingRequests(entries) {
  return entries.filter((entry) => entry.state === "incoming").length;
}

function friendRows() {
  const friends = list(social.friends).map((friend, index) => ({ friend, index }));
  friends.sort(
    (a, b) =>
      Number(b.friend.online === true) - Number(a.friend.online === true) ||
      names().compare(text(a.friend.name), text(b.friend.name)) ||
      a.index - b.index,
  );
  return friends.map(({ friend }) => playerCard(friend, presence(friend), [messageButton(friend)]));
}

function requestRows() {
  return list(social.requests).map((entry) => {
    if (entry.state === "incoming") {
      return playerCard(entry, "Sent you a friend request", [
        button("Accept", (event) => changeRequest(entry.id, true, event.currentTarget), "small-primary", "accept"),
        button("Decline", (event) => changeRequest(entry.id, false, event.currentTarget), "", "decline"),
      ]);
    }
    return playerCard(entry, "Friend request sent", [
      button("Cancel request", (event) => changeRequest(entry.id, false, event.currentTarget), "", "cancel"),
    ]);
  });
}

function render() {
  if (!hasSelf()) return;
  $("friends-find").disabled = searching;
  const incoming = incomingRequests(list(social.requests));
  $("friends-view-requests").textContent = incoming === 0 ? "Requests" : `Requests (${incoming})`;

  const self = social.self;
  const edit = button("Edit profile", () => editProfile(self), "small-primary", "edit");
  const detail = [...presence(self), SEPARATOR, codeText(self.code)];
  $("friends-self").replaceChildren(playerCard(self, detail, [edit]));
  keepSelectingClicks($("friends-self"));

  const rows = section === "requests" ? requestRows() : friendRows();
  if (rows.length === 0) {
    const empty = section === "requests" ? "No friend requests." : "Find a player to add your first friend.";
    rows.push(node("p", empty, "quiet empty"));
  }
  $("friends-list").replaceChildren(...rows);
}

function applySnapshot(reply) {
  if (isObject(reply) && reply.social !== undefined && reply.social !== null) social = reply.social;
  render();
}

async function refresh(quiet = false) {
  if (!visible || refreshing) return;
  refreshing = true;
  $("friends-refresh").disabled = true;
  if (social === undefined && !quiet) feedback("friends-status", CONNECTING);
  const notifications = refreshNotifications();
  try {
    snapshotsAsked += 1;
    const asked = snapshotsAsked;
    const reply = await api("snapshot");
    social = isObject(reply) ? reply.social : undefined;
    // A quiet refresh leaves the line alone unless it has an error to replace.
    if (!quiet || $("friends-status").dataset.kind === "error") {
      feedback("friends-status", hasSelf() ? CONNECTED : LOADING_PROFILE);
    }
    render();
    if (hasSelf()) {
      for (const [id, by] of answered) if (by < asked) answered.delete(id);
    }
    await notifications;
  } catch (error) {
    feedback("friends-status", errorText(error), true);
  } finally {
    refreshing = false;
    $("friends-refresh").disabled = false;
  }
}

// The change ends with its reply: the list after it comes with a quiet refresh, which nobody waits for, so
// the other rows' buttons act again at once.
async function changeRequest(id, accept, control) {
  // A click handled after its row was drawn anew lands on a button no longer drawn: that row's request may
  // have been answered since.
  if (mutating || answered.has(id) || !control.isConnected) return;
  mutating = true;
  // Marked before the call, so that no order of replies, redraws and clicks lets a second answer through.
  answered.set(id, Infinity);
  try {
    const reply = await api("respond", { id, accept });
    answered.set(id, snapshotsAsked);
    if (Array.isArray(reply?.entries)) {
      notificationRevision += 1;
      incomingCount = incomingRequests(list(reply.entries));
      renderNotificationBadge();
    }
    refresh(true);
    feedback("friends-status", accept ? "Friend request accepted." : "Friend request removed.");
  } catch (error) {
    // Not answered: the player may try again.
    answered.delete(id);
    feedback("friends-status", errorText(error), true);
  } finally {
    mutating = false;
  }
}

async function add(profile, statusId, control) {
  if (mutating) return;
  mutating = true;
  control.disabled = true;
  try {
    const reply = await api("add", { code: profile.code });
    const message = text(reply?.message);
    feedback(statusId, message !== "" ? message : "Friend request sent.");
    control.textContent = "Requested";
    refresh(true);
  } catch (error) {
    feedback(statusId, errorText(error), true);
    control.disabled = false;
  } finally {
    mutating = false;
  }
}

function detailOf(reply) {
  if (!isObject(reply?.detail)) throw INCOMPLETE_REPLY;
  return reply.detail;
}

// A friend code leaves out 0, 1, I and O, which read like one another.
const FRIEND_CODE = /^[2-9A-HJ-NP-Za-hj-np-z]{8}$/;

async function findPlayers(query) {
  const code = query.replace(/[\s-]/g, "");
  const codeLike = FRIEND_CODE.test(code);
  const lowerCase = /[a-z]/.test(query);
  if (codeLike && (query.includes("-") || !lowerCase)) return [detailOf(await api("profile", { target: code }))];
  const reply = await api("search", { query });
  if (!Array.isArray(reply?.matches)) throw INCOMPLETE_REPLY;
  const found = list(reply.matches);
  // A code typed in lower case may also be someone's name; the name wins.
  if (found.length === 0 && codeLike && lowerCase) return [detailOf(await api("profile", { target: code }))];
  return found;
}

function resultRow(match) {
  const actions = [];
  if (noRelation(match)) {
    const request = button("Add friend", () => add(match, "friends-status", request), "", "add");
    actions.push(request);
  }
  return playerCard(match, [{ outside: friendCode(match.code) }], actions);
}

async function search(event) {
  event.preventDefault();
  if (searching) return;
  const query = $("friends-query").value.trim();
  if (query === "") return;
  searching = true;
  $("friends-find").disabled = true;
  try {
    const found = await findPlayers(query);
    const rows = found.map(resultRow);
    if (rows.length === 0) rows.push(node("p", "No matching players.", "quiet empty"));
    $("friends-results").hidden = false;
    $("friends-matches").replaceChildren(...rows);
    feedback("friends-status", CONNECTED);
  } catch (error) {
    feedback("friends-status", errorText(error), true);
  } finally {
    searching = false;
    $("friends-find").disabled = false;
  }
}

function showSection(chosen) {
  // Another list now lies under the pointer; the launcher's click guard hears of it.
  document.dispatchEvent(new Event("viewchange"));
  section = chosen;
  for (const view of $("friends-views").querySelectorAll("button")) {
    view.setAttribute("aria-pressed", String(view.id === `friends-view-${chosen}`));
  }
  render();
}

function pollFriends() {
  if (document.visibilityState === "hidden") return;
  if (visible) refresh(true);
  else refreshNotifications();
}

export function showFriends(shown) {
  visible = shown;
  if (visible) refresh();
}

// ---- Profile dialog ------------------------------------------------------------------------------

function profileDialog(title) {
  $("friend-profile-title").textContent = title;
  $("friend-profile-content").replaceChildren();
  feedback("friend-profile-status", "");
  const dialog = $("friend-profile");
  if (!dialog.open) dialog.showModal();
}

async function openProfile(profile) {
  profileRequest += 1;
  const load = profileRequest;
  profileDialog("Player profile");
  feedback("friend-profile-status", "Loading profile…");
  const current = () => load === profileRequest && $("friend-profile").open;
  try {
    const detail = detailOf(await api("profile", { target: profile.id ?? profile.code }));
    if (current()) viewProfile(detail);
  } catch (error) {
    if (current()) feedback("friend-profile-status", errorText(error), true);
  }
}

function fact(label, value, className) {
  const entry = node("div");
  entry.append(node("dt", label), outside("dd", value, className));
  return entry;
}

function playedTime(seconds) {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds - hours * 3600) / 60);
  // The minutes in the locale's digits too, so that one value never mixes two sets of digits; below 60
  // they take no grouping.
  return `${numbers().format(hours)}h ${numbers().format(minutes)}m`;
}

function profileFacts(profile) {
  const facts = node("dl", "", "friend-facts");
  facts.append(fact("Friend code", friendCode(profile.code), "friend-code"));
  const created = count(profile.created_at);
  const createdDate = new Date(created * 1000);
  if (created !== 0 && !Number.isNaN(createdDate.getTime())) {
    facts.append(fact("Profile creation", profileDate().format(createdDate)));
  }
  if (isObject(profile.stats)) {
    const stats = profile.stats;
    const planets = Array.isArray(stats.planets) ? stats.planets.length : 0;
    facts.append(
      fact("Time played", playedTime(count(stats.seconds))),
      fact("Blocks mined", numbers().format(count(stats.mined))),
      fact("Blocks placed", numbers().format(count(stats.placed))),
      fact("Distance (blocks)", numbers().format(count(stats.distance))),
      fact("Achievements", numbers().format(count(stats.achievements))),
      fact("Planets visited", numbers().format(planets)),
    );
  }
  return facts;
}

function viewProfile(profile) {
  profileDialog("Player profile");
  const self = hasSelf() ? social.self : undefined;
  const isSelf = self !== undefined && profile.id !== undefined && profile.id === self.id;
  const buttons = [];
  if (isSelf) buttons.push(button("Edit profile", () => editProfile(profile), "small-primary", "edit"));
  if (profile.state === "friend") {
    buttons.push(
      messageButton(profile, () => {
        $("friend-profile").close();
        openMessages(profile);
      }),
    );
  }
  if (!isSelf && noRelation(profile) && text(profile.code) !== "") {
    const request = button("Add friend", () => add(profile, "friend-profile-status", request), "", "add");
    buttons.push(request);
  }
  const content = $("friend-profile-content");
  content.append(playerCard(profile, presence(profile), buttons, false), profileFacts(profile));
  if (profile.stats_visible === false) content.append(node("p", "Lifetime statistics are private.", "quiet"));
}

function addField(form, label, control) {
  const field = node("label", "", "friend-field");
  field.append(node("span", label), control);
  form.append(field);
}

function options(name, choices, value) {
  const select = node("select");
  select.name = name;
  for (const [choice, label] of choices) {
    const option = outside("option", label);
    option.value = choice;
    select.append(option);
  }
  const chosen = choices.findIndex(([choice]) => choice === value);
  select.selectedIndex = chosen === -1 ? 0 : chosen;
  return select;
}

function unlockedChoices(type) {
  const catalog = isObject(social) && isObject(social.catalog) ? social.catalog : {};
  const choices = [["", "None"]];
  for (const [id, entry] of Object.entries(catalog)) {
    if (isObject(entry) && entry.type === type && entry.unlocked === true) choices.push([id, text(entry.name)]);
  }
  return choices;
}

function editProfile(profile) {
  profileRequest += 1;
  profileDialog("Edit profile");
  const selected = isObject(profile.selected) ? profile.selected : {};
  const preferences = isObject(profile.preferences) ? profile.preferences : {};
  const audience = (value) => (value === "friends" || value === "public" ? value : "public");

  const form = node("form", "", "friend-profile-form");
  form.dataset.focusRow = "edit";
  const name = node("input");
  name.type = "text";
  name.name = "name";
  name.maxLength = 24;
  name.dir = "auto";
  name.value = text(profile.name);
  const controls = {
    name,
    avatar: options("avatar", avatars.map((each) => [each.id, each.name]), profile.avatar),
    title: options("title", unlockedChoices("title"), selected.title),
    badge: options("badge", unlockedChoices("badge"), selected.badge),
    icon_border: options("icon_border", unlockedChoices("border"), selected.icon_border),
    profile_border: options("profile_border", unlockedChoices("border"), selected.profile_border),
    activity_audience: options("activity_audience", AUDIENCES, audience(preferences.activity_audience)),
    stats_audience: options("stats_audience", AUDIENCES, audience(preferences.stats_audience)),
  };
  const labels = ["Display name", "Icon", "Title", "Badge", "Icon border", "Profile border", "Activity", "Statistics"];
  SETTINGS_FIELDS.forEach((field, index) => {
    controls[field].dataset.focusAction = field;
    addField(form, labels[index], controls[field]);
  });
  const save = node("button", "Save profile", "small-primary");
  save.type = "submit";
  save.dataset.focusAction = "save";
  form.append(save);

  const content = $("friend-profile-content");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (save.disabled) return;
    save.disabled = true;
    const settings = {};
    for (const field of SETTINGS_FIELDS) settings[field] = String(controls[field].value);
    try {
      const reply = await api("settings", { settings });
      applySnapshot(reply);
      if (form.parentNode === content) {
        if (hasSelf()) viewProfile(social.self);
        feedback("friend-profile-status", "Profile saved.");
      }
    } catch (error) {
      if (form.parentNode === content) feedback("friend-profile-status", errorText(error), true);
    } finally {
      save.disabled = false;
    }
  });
  content.append(form);
}

// ---- Messages dialog -----------------------------------------------------------------------------

function nonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

function openMessages(friend) {
  conversation = { profile: friend, messages: [], more: false, busy: false, marked: 0, pending: undefined };
  const title = $("friend-messages-title");
  title.textContent = text(friend.name);
  title.dir = "auto";
  $("friend-messages-log").replaceChildren();
  $("friend-messages-body").value = "";
  $("friend-messages-older").hidden = true;
  feedback("friend-messages-status", "Loading messages…");
  const dialog = $("friend-messages");
  if (!dialog.open) dialog.showModal();
  loadMessages(conversation, "latest");
}

function sentAt(message) {
  const date = new Date(count(message.sent_at));
  return Number.isNaN(date.getTime()) ? "" : messageTime().format(date);
}

function renderMessages(record, prepend = false) {
  const log = $("friend-messages-log");
  const fromBottom = log.scrollHeight - log.scrollTop;
  const self = hasSelf() ? social.self.id : undefined;
  log.replaceChildren(
    ...record.messages.map((message) => {
      const mine = self !== undefined && message.sender === self;
      const bubble = node("div", "", mine ? "friend-message mine" : "friend-message");
      bubble.append(outside("p", text(message.body)), node("time", sentAt(message), "quiet"));
      return bubble;
    }),
  );
  // Earlier messages go in above the ones in view, which stay where they were.
  log.scrollTop = prepend ? log.scrollHeight - fromBottom : log.scrollHeight;
  $("friend-messages-older").hidden = record.more !== true;
}

function newestFrom(record) {
  const id = record.profile.id;
  for (let index = record.messages.length - 1; index >= 0; index -= 1) {
    if (record.messages[index].sender === id) return count(record.messages[index].id);
  }
  return 0;
}

async function loadMessages(record, direction) {
  if (record !== conversation || record.busy) return;
  record.busy = true;
  try {
    const held = record.messages;
    const fields = { id: record.profile.id };
    const after = direction === "new" && held.length > 0;
    if (direction === "older" && held.length > 0) fields.before = held[0].id;
    else if (after) fields.after = held[held.length - 1].id;
    const reply = await api("messages", fields);
    if (record !== conversation) return;

    // A message already held (one just sent, which the next load brings again) is not added twice.
    const known = new Set(held.map((message) => message.id));
    const added = [];
    for (const message of list(reply?.messages)) {
      if (known.has(message.id)) continue;
      known.add(message.id);
      added.push(message);
    }
    record.messages = direction === "older" ? [...added, ...held] : [...held, ...added];
    if (!after) record.more = reply?.more === true;
    if (direction !== "new" || added.length > 0) renderMessages(record, direction === "older");
    feedback("friend-messages-status", record.messages.length > 0 ? "" : "No messages yet.");

    const through = newestFrom(record);
    if (through > record.marked && document.visibilityState !== "hidden" && $("friend-messages").open) {
      await api("read", { id: record.profile.id, through });
      // The read mark stands even when the dialog closed meanwhile.
      record.marked = through;
      notificationRevision += 1;
      unread.delete(record.profile.id);
      renderNotificationBadge();
      render();
    }
  } catch (error) {
    if (record === conversation) feedback("friend-messages-status", errorText(error), true);
  } finally {
    record.busy = false;
  }
}

async function sendMessage(event) {
  event.preventDefault();
  const record = conversation;
  const field = $("friend-messages-body");
  const send = $("friend-messages-send");
  const body = field.value.trim();
  if (!record || body === "" || send.disabled) return;
  // A retry of the same text carries the same nonce, so the service can tell it from a new message.
  if (!record.pending || record.pending.body !== body) record.pending = { body, nonce: nonce() };
  send.disabled = true;
  try {
    const reply = await api("send", { id: record.profile.id, body, nonce: record.pending.nonce });
    if (record === conversation) {
      record.pending = undefined;
      if (field.value.trim() === body) field.value = "";
      const message = reply?.message;
      if (isObject(message) && !record.messages.some((held) => held.id === message.id)) {
        record.messages = [...record.messages, message];
        renderMessages(record);
      }
      await loadMessages(record, "new");
    }
  } catch (error) {
    if (record === conversation) feedback("friend-messages-status", errorText(error), true);
  } finally {
    send.disabled = false;
  }
}

// The dialog's close event comes a task after it closed, so a tick in between must not ask for a
// conversation the player has already closed.
function pollConversation() {
  if (conversation && $("friend-messages").open && document.visibilityState !== "hidden") {
    loadMessages(conversation, "new");
  }
}

// ---- Load ----------------------------------------------------------------------------------------

$("friends-search").addEventListener("submit", search);
$("friends-view-list").addEventListener("click", () => showSection("list"));
$("friends-view-requests").addEventListener("click", () => showSection("requests"));
$("friends-refresh").addEventListener("click", () => refresh());
$("friends-clear").addEventListener("click", () => {
  $("friends-results").hidden = true;
});
// Clear hides itself with the results, and the last earlier messages hide their button: the keyboard goes
// on from the field beside them instead of falling to the page.
$("friends-clear").dataset.focusReplacement = "friends-query";
$("friend-messages-older").dataset.focusReplacement = "friend-messages-body";
$("friend-profile-close").addEventListener("click", () => $("friend-profile").close());
// However the dialog closes (its button or Escape), a profile still loading must not reappear in it.
$("friend-profile").addEventListener("close", () => {
  profileRequest += 1;
});
$("friend-messages-close").addEventListener("click", () => $("friend-messages").close());
$("friend-messages").addEventListener("close", () => {
  conversation = undefined;
});
$("friend-messages-older").addEventListener("click", () => {
  if (conversation) loadMessages(conversation, "older");
});
$("friend-messages-form").addEventListener("submit", sendMessage);

pollFriends();
document.addEventListener("visibilitychange", pollFriends);
setInterval(pollFriends, FRIENDS_POLL_MS);
setInterval(pollConversation, CONVERSATION_POLL_MS);
