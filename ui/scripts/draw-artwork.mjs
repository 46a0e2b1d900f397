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

// A rider in a wide-brimmed hat and an open duster, rifle over the shoulder, hand on the gun belt.
function figure() {
  const parts = {
    rifle: "M688 436L704 428L884 1012L868 1018ZM866 1000L892 994L916 1082L882 1090Z",
    coat: "M528 452C480 462 440 480 420 510L404 640L392 1000L360 1330C420 1350 500 1352 540 1340L584 1000L628 1340C668 1352 748 1350 808 1330L776 1000L764 640L748 510C728 480 688 462 640 452C620 470 548 470 528 452Z",
    leftArm: "M420 500C392 520 378 560 372 620L352 880C350 900 356 920 372 924L400 926C410 900 412 880 414 860L430 640Z",
    rightArm: "M748 500C780 520 794 560 800 620L812 780C814 800 806 816 790 820L730 830L726 800L770 784L760 640Z",
    hands: "M360 930C356 960 368 984 388 986C408 984 414 960 408 930ZM700 792C690 806 694 830 712 836C730 838 742 826 738 806Z",
    legs: "M470 1330L480 1500L456 1530L560 1536L560 1500L566 1340ZM602 1340L608 1500L608 1536L712 1530L688 1500L698 1330Z",
    head: "M542 300C540 350 548 400 584 428C620 400 628 350 626 300Z",
    crown: "M500 282C496 220 510 150 540 130C556 122 570 140 584 140C598 140 612 122 628 130C658 150 672 220 668 282Z",
    brim: "M400 300C430 280 500 272 584 272C668 272 738 280 768 300C780 308 770 316 750 314C700 306 640 304 584 304C528 304 468 306 418 314C398 316 388 308 400 300Z",
  };
  const accents = {
    band: "M502 262L666 262L668 282L500 282Z",
    bandana: "M540 410C560 440 608 440 628 410L642 452C610 482 558 482 526 452Z",
    belt: "M430 800C500 820 668 820 742 800L744 826C668 846 500 846 428 826Z",
    holster: "M716 826L752 822L762 906L728 912Z",
  };
  const hatch = [];
  for (let y = 520; y < 1330; y += 13) hatch.push(`M${430 + ((y * 7) % 23)} ${y}l${110 + ((y * 13) % 40)} -12`);
  const solid = Object.values(parts);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="1167" height="1557" viewBox="0 0 1167 1557">
<defs>
<linearGradient id="cloth" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#3d362e"/>
<stop offset="0.5" stop-color="#241f1b"/>
<stop offset="1" stop-color="${INK}"/>
</linearGradient>
<clipPath id="coat"><path d="${parts.coat}"/></clipPath>
</defs>
<g fill="url(#cloth)" stroke="${PAPER}" stroke-opacity="0.2" stroke-width="3" stroke-linejoin="round">${solid.map((d) => `<path d="${d}"/>`).join("")}</g>
<g clip-path="url(#coat)" fill="none" stroke="${PAPER}" stroke-opacity="0.07" stroke-width="2">${hatch.map((d) => `<path d="${d}"/>`).join("")}</g>
<g fill="${INK}" stroke="${PAPER}" stroke-opacity="0.25" stroke-width="2">
<path d="${accents.belt}"/><path d="${accents.holster}"/>
</g>
<g fill="${RED}" fill-opacity="0.6"><path d="${accents.band}"/><path d="${accents.bandana}"/></g>
<path d="M584 470V1000" fill="none" stroke="${PAPER}" stroke-opacity="0.16" stroke-width="3"/>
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
