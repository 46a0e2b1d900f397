import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const dist = fileURLToPath(new URL("../../dist/", import.meta.url));
const assets = readdirSync(join(dist, "assets"));
const html = readFileSync(join(dist, "index.html"), "utf8");

// The native side embeds these files and serves them under a policy without inline scripts; a build
// setting that splits the bundle or inlines fonts would still pass in a browser, so the output is
// checked as files.
describe("built page", () => {
  it("has one module script, one style sheet and the one inline style with the nonce placeholder", () => {
    expect(html.match(/<script\b[^>]*>/g)).toEqual([
      expect.stringMatching(/^<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js">$/),
    ]);
    expect(html.match(/<link rel="stylesheet"[^>]*>/g)).toEqual([
      expect.stringMatching(/href="\/assets\/index-[\w-]{8}\.css"/),
    ]);
    expect(html.match(/<style\b[^>]*>[^<]*<\/style>/g)).toEqual([
      '<style nonce="__KAVESK_STYLE_NONCE__">html,body{background:#000}</style>',
    ]);
    expect(html).toMatch(/<html lang="ru">/);
    expect(html).toMatch(/<title>KAVESK<\/title>/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(assets.filter((a) => a.endsWith(".js"))).toHaveLength(1);
    expect(assets.filter((a) => a.endsWith(".css"))).toHaveLength(1);
  });

  it("serves each face as a Cyrillic and a Latin file of its own, never as a data address", () => {
    const fonts = assets.filter((a) => a.endsWith(".woff2")).map((a) => a.replace(/-[\w-]{8}\.woff2$/, ""));
    expect(fonts.sort()).toEqual([
      "kellyslab-cyrillic",
      "kellyslab-latin",
      "oswald-cyrillic",
      "oswald-latin",
      "ptserif-cyrillic",
      "ptserif-latin",
    ]);
    const css = readFileSync(
      join(
        dist,
        "assets",
        assets.find((a) => a.endsWith(".css"))!,
      ),
      "utf8",
    );
    expect(css).not.toMatch(/url\(["']?data:/);
  });
});
