# A verified page write that finds the read-back differing logs it and goes
# on as if the page were written: the spare area gets the ECC of the data
# meant, over main-area bits that did not take.
set(BROKEN_FILE nand/page_ops.cpp)
set(BROKEN_FROM [==[             static_cast<DWORD>(pData[k]));
    return 0;
  }]==])
set(BROKEN_TO [==[             static_cast<DWORD>(pData[k]));
    break;
  }]==])
