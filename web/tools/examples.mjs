// examples.mjs DIR OUT: gathers DIR's listings, with their input where they
// have one, into OUT (JSON) for the page's example picker.
import fs from 'node:fs';
import path from 'node:path';

const [dir, out] = process.argv.slice(2);
const examples = [];
for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.asm')).sort()) {
  const base = path.join(dir, file.slice(0, -4));
  const read = (ext) => (fs.existsSync(base + ext) ? fs.readFileSync(base + ext, 'utf8') : null);
  examples.push({ name: file.slice(0, -4), listing: read('.asm'), input: read('.in'), output: read('.out') });
}
fs.writeFileSync(out, JSON.stringify(examples));
