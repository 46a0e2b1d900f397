// Draws the page's artwork as SVG into src/assets/. Run with `node scripts/draw-artwork.mjs` after
// changing a drawing; the outputs are committed so the build never depends on this script.
import { writeFileSync } from "node:fs";

const out = new URL("../src/assets/", import.meta.url);
const PAPER = "#f4efe7";
const PARCHMENT = "#ece4d5";
const INK = "#1a1714";
const RED = "#b5342e";

// A fixed seed keeps the torn edges identical from run to run, so the committed files only change
// when a drawing does.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const f = (n) => Number(n.toFixed(1));

function raggedEdge(random, x0, x1, y, depth, step) {
  const pts = [];
  for (let x = x0; x <= x1; x += step * (0.5 + random())) pts.push([f(x), f(y + (random() - 0.5) * depth)]);
  pts.push([x1, f(y + (random() - 0.5) * depth)]);
  return pts;
}

function tornStrip() {
  const random = rng(7);
  const w = 432;
  const h = 17;
  const top = raggedEdge(random, 0, w, 3.5, 5, 3);
  const bottom = raggedEdge(random, 0, w, 13.5, 5, 3).reverse();
  const pts = [...top, ...bottom].map(([x, y]) => `${x},${y}`).join(" ");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" preserveAspectRatio="none">
<polygon fill="#fff" points="${pts}"/>
</svg>
`;
}

function paperTexture() {
  const random = rng(11);
  const w = 200;
  const h = 41;
  const top = raggedEdge(random, 2, w - 2, 5, 5, 4);
  const bottom = raggedEdge(random, 2, w - 2, h - 5, 5, 4).reverse();
  const pts = [...top, ...bottom].map(([x, y]) => `${x},${y}`).join(" ");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" preserveAspectRatio="none">
<defs>
<filter id="grain" x="0" y="0" width="100%" height="100%">
<feTurbulence type="fractalNoise" baseFrequency="0.9 0.35" numOctaves="3" seed="4" result="noise"/>
<feColorMatrix in="noise" type="matrix" values="0 0 0 0 0.1  0 0 0 0 0.09  0 0 0 0 0.08  0 0 0 -1.1 0.72" result="specks"/>
<feComposite in="specks" in2="SourceGraphic" operator="in" result="inked"/>
<feMerge><feMergeNode in="SourceGraphic"/><feMergeNode in="inked"/></feMerge>
</filter>
</defs>
<polygon fill="${PARCHMENT}" filter="url(#grain)" points="${pts}"/>
</svg>
`;
}

// Block slab letters on a 140 x 200 cell: strokes first, then serifs at the stroke ends.
const LETTERS = {
  K: (x) => ({ strokes: [`M${x + 18} 80V280`, `M${x + 128} 80L${x + 30} 188`, `M${x + 62} 156L${x + 132} 280`], serifs: [[x + 18, 80], [x + 18, 280], [x + 126, 80], [x + 130, 280]] }),
  A: (x) => ({ strokes: [`M${x + 4} 280L${x + 70} 82L${x + 136} 280`, `M${x + 34} 214H${x + 106}`], serifs: [[x + 6, 280], [x + 134, 280]] }),
  V: (x) => ({ strokes: [`M${x + 4} 80L${x + 70} 278L${x + 136} 80`], serifs: [[x + 6, 80], [x + 134, 80]] }),
  E: (x) => ({ strokes: [`M${x + 132} 98V80H${x + 18}V280H${x + 134}V262`, `M${x + 18} 178H${x + 104}`], serifs: [[x + 18, 80], [x + 18, 280]] }),
  S: (x) => ({
    strokes: [`M${x + 128} 112C${x + 112} 88 ${x + 88} 80 ${x + 66} 80C${x + 30} 80 ${x + 14} 102 ${x + 14} 128C${x + 14} 190 ${x + 128} 168 ${x + 128} 230C${x + 128} 262 ${x + 104} 280 ${x + 70} 280C${x + 44} 280 ${x + 22} 270 ${x + 8} 246`],
    serifs: [],
  }),
};

function logo() {
  const word = "KAVESK";
  const advance = 160;
  const start = (1000 - (word.length * advance - 20)) / 2;
  const strokes = [];
  const serifs = [];
  [...word].forEach((ch, i) => {
    const g = LETTERS[ch](start + i * advance);
    strokes.push(...g.strokes);
    serifs.push(...g.serifs);
  });
  const serifRects = serifs.map(([x, y]) => `<rect x="${x - 30}" y="${y < 180 ? y - 18 : y + 4}" width="60" height="14"/>`).join("");
  const star = (cx, cy, r) => {
    const pts = [];
    for (let i = 0; i < 10; i++) {
      const a = (Math.PI / 5) * i - Math.PI / 2;
      const rr = i % 2 ? r * 0.42 : r;
      pts.push(`${f(cx + rr * Math.cos(a))},${f(cy + rr * Math.sin(a))}`);
    }
    return `<polygon points="${pts.join(" ")}"/>`;
  };
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="416" viewBox="0 0 1000 416">
<defs>
<filter id="worn" x="-5%" y="-5%" width="110%" height="110%">
<feTurbulence type="fractalNoise" baseFrequency="0.06" numOctaves="4" seed="9" result="n"/>
<feColorMatrix in="n" type="matrix" values="0 0 0 0 0  0 0 0 0 0  0 0 0 0 0  0 0 0 -12 9.9" result="holes"/>
<feComposite in="SourceGraphic" in2="holes" operator="in"/>
</filter>
</defs>
<g filter="url(#worn)">
<g fill="none" stroke="${PAPER}" stroke-width="36" stroke-linejoin="miter" stroke-miterlimit="3">${strokes.map((d) => `<path d="${d}"/>`).join("")}</g>
<g fill="${PAPER}">${serifRects}</g>
</g>
<g fill="${RED}" opacity="0.9">
<rect x="120" y="326" width="318" height="6"/>
<rect x="562" y="326" width="318" height="6"/>
${star(500, 329, 22)}
<rect x="120" y="40" width="760" height="3"/>
</g>
</svg>
`;
}

// A gunslinger in a long coat, seen from the front, drawn as one silhouette with a few hatch lines.
function figure() {
  const body = [
    "M584 96C548 96 520 116 512 160L500 236C446 240 398 252 372 268C360 276 372 290 398 292C470 300 690 300 770 292C800 290 810 276 796 268C770 252 720 240 668 236L656 160C648 116 620 96 584 96Z",
    "M536 300C538 352 550 400 584 420C618 400 630 352 632 300Z",
    "M556 414L552 452C500 460 450 476 420 498C392 520 380 560 372 620L346 860C342 900 352 930 372 936L386 940C398 900 404 860 410 812L430 660L420 1000L392 1330C390 1352 404 1360 424 1360L478 1360L492 1510C468 1520 452 1534 456 1546L566 1548C572 1530 568 1516 560 1504L566 1300L584 1120L602 1300L608 1504C600 1516 596 1530 602 1548L712 1546C716 1534 700 1520 676 1510L690 1360L744 1360C764 1360 778 1352 776 1330L748 1000L738 660L764 800C760 840 748 880 736 900C760 910 790 900 800 880C812 850 808 800 800 760L790 620C782 560 772 520 744 498C716 476 666 460 614 452L610 414Z",
  ];
  const hatch = [];
  for (let y = 520; y < 1340; y += 14) hatch.push(`M${440 + ((y * 7) % 23)} ${y}l${90 + ((y * 13) % 40)} -10`);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1167" height="1557" viewBox="0 0 1167 1557">
<defs>
<linearGradient id="coat" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#3a342d"/>
<stop offset="0.55" stop-color="#221e1a"/>
<stop offset="1" stop-color="${INK}"/>
</linearGradient>
<clipPath id="body">${body.map((d) => `<path d="${d}"/>`).join("")}</clipPath>
</defs>
<g fill="url(#coat)" stroke="${PAPER}" stroke-opacity="0.22" stroke-width="3">${body.map((d) => `<path d="${d}"/>`).join("")}</g>
<g clip-path="url(#body)" fill="none" stroke="${PAPER}" stroke-opacity="0.07" stroke-width="2">${hatch.map((d) => `<path d="${d}"/>`).join("")}</g>
<g fill="none" stroke="${PAPER}" stroke-opacity="0.18" stroke-width="3">
<path d="M584 460L584 1110"/>
<path d="M498 236C520 226 648 226 670 236"/>
<path d="M452 720H716" stroke="${RED}" stroke-opacity="0.55" stroke-width="10"/>
</g>
</svg>
`;
}

const files = {
  "torn-strip.svg": tornStrip(),
  "paper.svg": paperTexture(),
  "logo.svg": logo(),
  "figure.svg": figure(),
};
for (const [name, text] of Object.entries(files)) writeFileSync(new URL(name, out), text);
console.log(`wrote ${Object.keys(files).join(", ")}`);
