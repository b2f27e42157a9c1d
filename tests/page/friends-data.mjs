// Players and replies of the Friends service as the page tests hand them to the Friends module, and a few
// readers of what the page then shows.
import { fixture, startupReplies } from "./harness.mjs";

// The page's clock stands still at this moment (seconds since the epoch), see the harness.
export const NOW = Date.UTC(2026, 11, 1, 12, 0, 1) / 1000;

export function identity(digit) {
  return digit.repeat(32);
}

export const SELF = {
  id: identity("a"),
  code: "ABCD2345",
  name: "Skylar",
  avatar: "moon",
  online: true,
  activity: "Exploring Mars",
  state: "",
};

export function player(digit, changes = {}) {
  return { id: identity(digit), code: `PLAY${digit.toUpperCase().repeat(4)}`.slice(0, 8), name: `Player ${digit}`, avatar: "grass", online: false, ...changes };
}

export function snapshot({ self = SELF, friends = [], requests = [], catalog } = {}) {
  const social = { self, friends, requests };
  if (catalog !== undefined) social.catalog = catalog;
  return { social };
}

// Start-up replies for the launcher with the given Friends replies ("friends <op>" -> {value} or {error}).
export function friendsReplies(friends = {}) {
  return {
    ...startupReplies({ status: fixture("status-installed"), releases: fixture("releases") }),
    ...friends,
  };
}

export async function openFriendsPage(browser, friends = {}) {
  const launcher = await browser.open({ replies: friendsReplies(friends) });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  return launcher;
}

// One row as [name, badges..., detail, buttons...], buttons as "text" with "*" for the primary class,
// "!" for unread messages and "(off)" when disabled.
export async function friendRows(launcher, selector = "#friends-list") {
  return launcher.page.evaluate((container) => {
    return [...document.querySelector(container).children].map((row) => {
      if (!row.classList.contains("friend-row")) return `${row.className}: ${row.textContent}`;
      const labels = row.querySelector(".friend-labels");
      const name = labels.querySelector(".friend-name strong").textContent;
      const badges = [...labels.querySelectorAll(".friend-badge")].map((badge) => `[${badge.textContent}]`);
      const detail = labels.lastElementChild.textContent;
      const buttons = [...row.querySelectorAll(".friend-actions button")].map(
        (button) =>
          `${button.textContent}${button.classList.contains("small-primary") ? "*" : ""}${button.classList.contains("has-unread") ? "!" : ""}${button.disabled ? " (off)" : ""}`,
      );
      return [name, ...badges, detail, ...buttons];
    });
  }, selector);
}

export async function friendsStatus(launcher, id = "friends-status") {
  return launcher.page.evaluate((line) => {
    const node = document.getElementById(line);
    return [node.textContent, node.dataset.kind ?? null];
  }, id);
}
